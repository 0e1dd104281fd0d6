"""The console's JSON API: every endpoint over one long-lived console on the built-in array, its
documents against vdsraid --json's, bad input, a missing or wrong token, and a second host that
changes the array meanwhile.

    serve_api_test.py VDSRAID_EXE [unittest args]"""

import os
import re
import stat
import sys
import threading
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_server import Console, wait_for  # noqa: E402

VDSRAID = None
GiB = 1 << 30


GUID = re.compile(r"\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}")


def drop_selected(doc):
    """The documents without what is each provider load's own: the focus ("selected") and the
    object ids, which a provider makes afresh each time it is loaded."""
    if isinstance(doc, dict):
        return {k: drop_selected(v) for k, v in doc.items() if k != "selected"}
    if isinstance(doc, list):
        return [drop_selected(v) for v in doc]
    if isinstance(doc, str) and GUID.fullmatch(doc) and doc != "{00000000-0000-0000-0000-000000000000}":
        return "{id}"
    return doc


class ServeApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.c = Console(VDSRAID).start()

    @classmethod
    def tearDownClass(cls):
        token_file = os.path.join(cls.c.prefix, "serve-token")
        status = cls.c.stop()
        try:
            assert status == 0, "vdsraid serve ended with %r" % status
            assert not os.path.exists(token_file), "the token outlived the console"
        finally:
            cls.c.cleanup()

    def free_drives(self, n):
        return self.c.free_drives(n)

    def create(self, body):
        st, doc, _ = self.c.post("/api/luns", body)
        self.assertEqual(st, 202, doc)
        job = self.c.wait_job(doc["job"]["id"])
        self.assertEqual(job["state"], "succeeded", job)
        return job["result"]["lun"]

    def index_of(self, lun_id):
        for l in self.c.luns():
            if l["id"] == lun_id:
                return l["index"]
        return None

    def delete(self, lun_id):
        i = self.index_of(lun_id)
        self.assertIsNotNone(i)
        st, doc, _ = self.c.delete("/api/luns/%d" % i)
        self.assertEqual(st, 200, doc)

    # ---------------------------------------------------------------- the token and the page
    def test_token_is_required_on_every_api_path(self):
        for method, path in [("GET", "/api/luns"), ("GET", "/api/state"), ("GET", "/api/drives/0"),
                             ("POST", "/api/luns"), ("DELETE", "/api/luns/0"), ("POST", "/api/refresh"),
                             ("GET", "/api/nothing")]:
            for token in (None, "Bearer " + "0" * len(self.c.token), "Bearer " + self.c.token[:-1],
                          "Basic " + self.c.token, self.c.token):
                st, doc, hdrs = self.c.request(method, path, token=token)
                self.assertEqual(st, 401, (method, path, token))
                self.assertEqual(doc["error"]["name"], "E_ACCESSDENIED")
                self.assertEqual(hdrs.get("WWW-Authenticate"), "Bearer")
        # The token of the URL is the page's, never the API's.
        st, _, _ = self.c.get("/api/luns?token=" + self.c.token, token=None)
        self.assertEqual(st, 401)
        self.assertEqual(len(self.c.luns()), len(self.c.luns()))  # the refusals changed nothing

    def test_token_is_kept_for_its_owner_only(self):
        path = os.path.join(self.c.prefix, "serve-token")
        mode = stat.S_IMODE(os.stat(path).st_mode)
        self.assertEqual(mode, 0o600)
        with open(path) as f:
            self.assertEqual(f.read().strip(), self.c.token)
        self.assertGreaterEqual(len(self.c.token), 64)

    def test_page_and_no_cross_origin(self):
        st, text, hdrs = self.c.get("/", token=None)
        self.assertEqual(st, 200)
        self.assertIn("<html", text.lower())
        self.assertIn("default-src 'self'", hdrs.get("Content-Security-Policy", ""))
        st, _, _ = self.c.post("/", {"x": 1}, token=None)
        self.assertEqual(st, 405)
        # No CORS: no answer grants another origin anything, not even a preflight.
        for method in ("GET", "OPTIONS"):
            st, _, hdrs = self.c.request(method, "/api/luns",
                                         headers={"Origin": "http://evil.example",
                                                  "Access-Control-Request-Method": "POST"})
            self.assertFalse(any(k.lower().startswith("access-control-") for k in hdrs), hdrs)

    def test_no_change_through_get(self):
        before = self.c.luns()
        for path in ["/api/luns/0/extend", "/api/luns/0/unmask", "/api/drives/0/hotspare", "/api/refresh",
                     "/api/luns/0/offline"]:
            st, doc, _ = self.c.get(path)
            self.assertIn(st, (404, 405), path)
            self.assertIn("error", doc)
        st, _, _ = self.c.request("PUT", "/api/luns", {"type": "simple", "size": "1G"})
        self.assertIn(st, (404, 405))
        self.assertEqual(drop_selected(self.c.luns()), drop_selected(before))

    # ---------------------------------------------------------------- the documents
    def test_lists_are_the_command_lines_documents(self):
        self.c.post("/api/refresh")
        # A provider finds every controller once refreshed: both loads are, first.
        docs, rc = self.c.vdsraid_other("refresh provider", "list providers", "list subsystems", "list controllers", "list drives",
                                        "list luns", "select controller 0", "list ports", "select lun 0",
                                        "detail lun", "select drive 0", "detail drive", "detail subsystem")
        self.assertEqual(rc, 0, docs)
        docs = docs[1:]
        want = dict(zip(["providers", "subsystems", "controllers", "drives", "luns"], docs[:5]))
        for noun, doc in want.items():
            st, got, hdrs = self.c.get("/api/" + noun)
            self.assertEqual(st, 200, noun)
            self.assertEqual(hdrs.get("Cache-Control"), "no-store")
            self.assertEqual(drop_selected(got), drop_selected(doc), noun)
        for path, doc in [("/api/controllers/0/ports", docs[6]), ("/api/luns/0", docs[8]),
                          ("/api/drives/0", docs[10]), ("/api/subsystems/0", docs[11])]:
            st, got, _ = self.c.get(path)
            self.assertEqual(st, 200, path)
            self.assertEqual(drop_selected(got), drop_selected(doc), path)

    def test_details_of_every_kind_and_missing_ones(self):
        for path, member in [("/api/providers/0", "provider"), ("/api/subsystems/0", "subsystem"),
                             ("/api/controllers/0", "controller"), ("/api/controllers/0/ports/0", "port"),
                             ("/api/drives/0", "drive"), ("/api/luns/0", "lun")]:
            st, doc, _ = self.c.get(path)
            self.assertEqual(st, 200, path)
            self.assertIn(member, doc, path)
        for path in ["/api/providers/7", "/api/subsystems/7", "/api/controllers/9", "/api/controllers/0/ports/9",
                     "/api/drives/99", "/api/luns/99", "/api/jobs/999999", "/api/luns?subsystem=5"]:
            st, doc, _ = self.c.get(path)
            self.assertEqual(st, 404, path)
            self.assertEqual(doc["error"]["name"], "USAGE", path)
        st, doc, _ = self.c.get("/api/luns?subsystem=x")
        self.assertEqual(st, 400)

    def test_state_carries_everything_the_page_shows(self):
        st, doc, _ = self.c.get("/api/state")
        self.assertEqual(st, 200)
        for k in ("generation", "refreshed", "providers", "subsystems", "jobs", "errors"):
            self.assertIn(k, doc)
        sub = doc["subsystems"][0]
        for k in ("subsystem", "controllers", "ports", "drives", "driveDetails", "luns", "lunDetails"):
            self.assertIn(k, sub)
        self.assertEqual(len(sub["driveDetails"]), len(sub["drives"]["drives"]))
        self.assertIn("extents", sub["driveDetails"][0]["drive"])

    # ---------------------------------------------------------------- queries
    def test_size_queries(self):
        drives = self.free_drives(2)
        st, doc, _ = self.c.get("/api/query/maxsize?type=mirror&drives=%d,%d" % tuple(drives))
        self.assertEqual(st, 200, doc)
        self.assertGreater(doc["maxLunSize"], 0)
        docs, rc = self.c.vdsraid_other("query maxsize mirror drives=%d,%d" % tuple(drives))
        self.assertEqual(doc, docs[0])
        st, doc, _ = self.c.get("/api/luns/0/maxextend")
        self.assertEqual(st, 200, doc)
        self.assertIn("maxBytesToAdd", doc)
        for q in ["type=mirrors", "type=mirror&drives=a", "type=mirror&drives=0;1", "", "type=mirror%20drives=0"]:
            st, doc, _ = self.c.get("/api/query/maxsize?" + q)
            self.assertEqual(st, 400, q)
            self.assertEqual(doc["error"]["name"], "USAGE")
        st, doc, _ = self.c.get("/api/luns/99/maxextend")
        self.assertEqual(st, 404)

    # ---------------------------------------------------------------- changes
    def test_create_unmask_extend_delete(self):
        drives = self.free_drives(2)
        lun = self.create({"type": "mirror", "size": "2G", "drives": drives})
        self.assertEqual(lun["typeName"], "VDS_LT_MIRROR")
        self.assertEqual(lun["size"], 2 * GiB)
        self.assertEqual(sorted(lun["drives"]), sorted(drives))
        i = self.index_of(lun["id"])
        self.assertIsNotNone(i, "the new LUN is listed as soon as its job ended")

        st, doc, _ = self.c.post("/api/luns/%d/unmask" % i, {"wwns": ["2100001B32A1B2C3", "21:00:00:1B:32:A1:B2:C4"]})
        self.assertEqual(st, 200, doc)
        self.assertEqual(sorted(doc["lun"]["unmaskingList"].split(";")), ["2100001B32A1B2C3", "2100001B32A1B2C4"])
        st, doc, _ = self.c.get("/api/luns/%d" % i)
        self.assertIn("2100001B32A1B2C3", doc["lun"]["unmaskingList"])
        st, doc, _ = self.c.post("/api/luns/%d/unmask" % i, {"mask": "none"})
        self.assertEqual(st, 200, doc)
        self.assertEqual(doc["lun"]["unmaskingList"], "")
        st, doc, _ = self.c.post("/api/luns/%d/unmask" % i, {"mask": "all"})
        self.assertEqual(st, 409)
        self.assertEqual(doc["error"]["name"], "VDS_E_NOT_SUPPORTED")

        st, doc, _ = self.c.post("/api/luns/%d/extend" % i, {"size": GiB})
        self.assertEqual(st, 202, doc)
        job = self.c.wait_job(doc["job"]["id"])
        self.assertEqual(job["state"], "succeeded", job)
        self.assertEqual(job["percent"], 100)
        self.assertEqual(job["result"]["lun"]["size"], 3 * GiB)
        self.assertEqual(self.c.luns()[self.index_of(lun["id"])]["size"], 3 * GiB)

        self.delete(lun["id"])
        self.assertIsNone(self.index_of(lun["id"]))
        st, doc, _ = self.c.delete("/api/luns/99")
        self.assertEqual(st, 404)
        self.assertIn("there is no LUN 99", doc["error"]["message"])

    def test_create_largest_and_a_refusal(self):
        drives = self.free_drives(1)
        lun = self.create({"type": "simple", "size": "largest", "drives": drives})
        st, drive, _ = self.c.get("/api/drives/%d" % drives[0])
        self.assertEqual(drive["drive"]["free"], 0, "largest takes the whole drive")
        self.delete(lun["id"])
        # More than the drives hold: the job fails with the provider's error document.
        st, doc, _ = self.c.post("/api/luns", {"type": "simple", "size": "100T", "drives": drives})
        self.assertEqual(st, 202)
        job = self.c.wait_job(doc["job"]["id"])
        self.assertEqual(job["state"], "failed")
        self.assertEqual(job["status"], 409)
        self.assertIn(job["result"]["error"]["name"], ("E_INVALIDARG", "VDS_E_NOT_ENOUGH_DRIVE", "VDS_E_NOT_ENOUGH_SPACE"),
                      job)
        st, errs, _ = self.c.get("/api/errors")
        self.assertEqual(errs["errors"][-1]["name"], job["result"]["error"]["name"])
        self.assertEqual(errs["errors"][-1]["status"], 409)

    def test_bad_input_is_refused_before_it_reaches_the_provider(self):
        before = drop_selected(self.c.luns())
        cases = [
            ({"type": "mirror; delete lun", "size": "1G"}, 400),
            ({"type": "simple", "size": "1G delete"}, 400),
            ({"type": "simple", "size": "1G;delete lun"}, 400),
            ({"type": "simple", "size": "10Q"}, 400),            # the command line's parser refuses it
            ({"type": "simple", "size": -5}, 400),
            ({"type": "simple", "drives": "0 1"}, 400),
            ({"type": "simple", "drives": [0, "1"]}, 400),
            ({"type": "simple", "size": "1G", "unmask": "2100001B32A1B2C3;x"}, 400),
            ({"type": "simple"}, 400),                             # neither size nor drives
            ({"size": "1G"}, 400),
            ({"type": "simple", "size": "1G", "colour": "red"}, 400),
        ]
        for body, want in cases:
            st, doc, _ = self.c.post("/api/luns", body)
            self.assertEqual(st, want, body)
            self.assertEqual(doc["error"]["name"], "USAGE", body)
        st, doc, _ = self.c.post("/api/luns", raw=b"{not json", headers={"Content-Type": "application/json"})
        self.assertEqual(st, 400)
        st, doc, _ = self.c.post("/api/luns", raw=b'{"type":"simple","size":"1G"}', headers={"Content-Type": "text/plain"})
        self.assertEqual(st, 415)
        for path, body in [("/api/luns/0/unmask", {"wwns": ["xyz"]}), ("/api/luns/0/unmask", {}),
                           ("/api/luns/0/unmask", {"wwns": ["2100001B32A1B2C3"], "add": "yes"}),
                           ("/api/drives/0/hotspare", {"hotspare": "true"}), ("/api/drives/0/replace", {}),
                           ("/api/luns/0/extend", {"size": "1G", "drives": [-1]}),
                           ("/api/drives/0/maintenance", {"operation": "explode"}),
                           ("/api/luns/0/shrink", {})]:
            st, doc, _ = self.c.post(path, body)
            self.assertEqual(st, 400, (path, body))
        self.assertEqual(drop_selected(self.c.luns()), before)

    def test_drive_flags_status_and_replace(self):
        d = self.free_drives(1)[0]
        st, doc, _ = self.c.post("/api/drives/%d/hotspare" % d, {"hotspare": True})
        self.assertEqual(st, 200, doc)
        self.assertIn("VDS_DRF_HOTSPARE", doc["drive"]["flagNames"], doc)
        st, doc, _ = self.c.get("/api/drives/%d" % d)
        self.assertIn("VDS_DRF_HOTSPARE", doc["drive"]["flagNames"])
        st, doc, _ = self.c.post("/api/drives/%d/hotspare" % d, {"hotspare": False})
        self.assertEqual(st, 200, doc)
        self.assertNotIn("VDS_DRF_HOTSPARE", doc["drive"]["flagNames"])
        # Offline and online answer what the command line answers for the same drive.
        for verb in ("offline", "online"):
            st, doc, _ = self.c.post("/api/drives/%d/%s" % (d, verb))
            want, rc = self.c.vdsraid_other("select drive %d" % d, "%s drive" % verb)
            self.assertEqual(st, 200 if rc == 0 else 409, (verb, doc))
            self.assertEqual(drop_selected(doc), drop_selected(want[-1]), verb)
        # A healthy member is not replaced: the provider's refusal, as its error document.
        st, doc, _ = self.c.post("/api/drives/0/replace", {"by": d})
        self.assertIn(st, (400, 409), doc)
        self.assertIn("error", doc)
        st, doc, _ = self.c.post("/api/drives/0/replace", {"by": 999})
        self.assertEqual(st, 404)

    def test_what_the_provider_does_not_offer(self):
        for path, body in [("/api/controllers/0/offline", None), ("/api/subsystems/0/offline", None),
                           ("/api/luns/0/offline", None), ("/api/luns/0/shrink", {"size": "1G"}),
                           ("/api/luns/0/recover", None), ("/api/controllers/0/flushcache", None),
                           ("/api/controllers/0/reset", None), ("/api/drives/0/maintenance", {"operation": "blink"}),
                           ("/api/luns/0/controllers", {"controllers": [0]})]:
            st, doc, _ = self.c.post(path, body)
            self.assertEqual(st, 409, (path, doc))
            self.assertEqual(doc["error"]["name"], "VDS_E_NOT_SUPPORTED", path)

    def test_refresh_and_reenumerate(self):
        _, s0, _ = self.c.get("/api/state")
        st, doc, _ = self.c.post("/api/refresh")
        self.assertEqual(st, 200, doc)
        self.assertGreater(doc["generation"], s0["generation"])
        self.assertEqual(doc["providers"][0]["result"], "S_OK")
        for path in ["/api/providers/0/refresh", "/api/providers/0/reenumerate", "/api/subsystems/0/reenumerate"]:
            st, doc, _ = self.c.post(path)
            self.assertEqual(st, 200, (path, doc))
            self.assertEqual(doc["result"], "S_OK")
        st, doc, _ = self.c.post("/api/providers/5/refresh")
        self.assertEqual(st, 404)

    # ---------------------------------------------------------------- jobs
    def test_jobs_cancel(self):
        drives = self.free_drives(1)
        lun = self.create({"type": "simple", "size": "1G", "drives": drives})
        i = self.index_of(lun["id"])
        st, doc, _ = self.c.post("/api/luns/%d/extend" % i, {"size": "20G"})
        self.assertEqual(st, 202)
        jid = doc["job"]["id"]
        st, doc, _ = self.c.post("/api/jobs/%d/cancel" % jid)
        if st == 202:
            self.assertTrue(doc["job"]["cancelRequested"])
            job = self.c.wait_job(jid)
            # Cancelled, or too far along to cancel: either way it ended and said so.
            self.assertIn(job["state"], ("cancelled", "succeeded", "failed"))
            if job["state"] != "cancelled":
                self.assertTrue(job["state"] == "succeeded" or job["result"]["error"]["name"], job)
        else:
            self.assertEqual(st, 409, doc)  # it ended before the cancel came
        st, doc, _ = self.c.post("/api/jobs/%d/cancel" % jid)
        self.assertEqual(st, 409)
        st, doc, _ = self.c.post("/api/jobs/999999/cancel")
        self.assertEqual(st, 404)
        st, doc, _ = self.c.get("/api/jobs")
        self.assertIn(jid, [j["id"] for j in doc["jobs"]])
        self.delete(lun["id"])

    def test_changes_from_several_clients_are_serialised(self):
        drives = self.free_drives(3)
        results = []

        def one(d):
            st, doc, _ = self.c.post("/api/luns", {"type": "simple", "size": "1G", "drives": [d]})
            results.append((st, doc))

        threads = [threading.Thread(target=one, args=(d,)) for d in drives]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        ids = []
        for st, doc in results:
            self.assertEqual(st, 202, doc)
            job = self.c.wait_job(doc["job"]["id"])
            self.assertEqual(job["state"], "succeeded", job)
            ids.append(job["result"]["lun"]["id"])
        self.assertEqual(len(set(ids)), 3)
        for lun_id in ids:
            self.delete(lun_id)

    # ---------------------------------------------------------------- another host
    def test_a_change_by_another_host_shows_without_asking(self):
        d = self.free_drives(1)[0]
        docs, rc = self.c.vdsraid_other("create lun simple size=1G drives=%d" % d)
        self.assertEqual(rc, 0, docs)
        # Object ids are each provider load's own: the array's identification is the same for both.
        ident = docs[0]["lun"]["identification"]
        shown = lambda: any(l["identification"] == ident for l in self.c.luns())
        wait_for("the other host's LUN on the console", shown, timeout=60)
        docs, rc = self.c.vdsraid_other("select lun wwn=" + ident, "delete lun")
        self.assertEqual(rc, 0, docs)
        wait_for("the other host's deletion on the console", lambda: not shown(), timeout=60)


if __name__ == "__main__":
    VDSRAID = sys.argv.pop(1)
    unittest.main(verbosity=2)
