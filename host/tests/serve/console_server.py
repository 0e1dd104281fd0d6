"""`vdsraid serve` as the tests drive it: one console over a fresh prefix and the built-in array,
a client for its API, and a second host (vdsraid on another prefix, the same array) that changes
the array behind the console's back."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request


def wait_for(what, predicate, timeout=60.0, interval=0.1):
    """Polls `predicate` until it returns something true; fails after `timeout` seconds."""
    end = time.monotonic() + timeout
    while True:
        got = predicate()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


class Console:
    def __init__(self, vdsraid, scenario=None):
        self.vdsraid = vdsraid
        self.dir = tempfile.mkdtemp(prefix="vdsraid-serve-")
        self.prefix = os.path.join(self.dir, "console")
        self.other = os.path.join(self.dir, "other")
        os.makedirs(self.prefix)
        os.makedirs(self.other)
        self.env = dict(os.environ)
        for k in ("VDSRAID_PROVIDER_MODULE", "MVSIM_SCENARIO"):
            self.env.pop(k, None)
        self.env["MVSIM_DB"] = os.path.join(self.dir, "array.db")
        self.env["MVSIM_JOURNAL"] = os.path.join(self.dir, "journal")
        if scenario:
            self.env["MVSIM_SCENARIO"] = scenario
        self.proc = None
        self.url = None
        self.token = None

    def start(self, *args):
        env = dict(self.env, VDS_PREFIX=self.prefix)
        self.log = open(os.path.join(self.dir, "serve.err"), "w")
        self.proc = subprocess.Popen([self.vdsraid, "serve", "--listen", "127.0.0.1:0", *args], env=env,
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)
        lines = []
        end = time.monotonic() + 120
        while time.monotonic() < end:
            line = self.proc.stdout.readline()
            if not line:
                break
            lines.append(line)
            m = re.search(r"(http://127\.0\.0\.1:(\d+)/)\?token=([0-9a-f]+)", line)
            if m:
                self.base, self.port, self.token = m.group(1), int(m.group(2)), m.group(3)
                self.url = m.group(0)
                return self
        raise AssertionError("vdsraid serve printed no URL: " + "".join(lines))

    def stop(self):
        """Ends the console with SIGTERM; its exit status."""
        if not self.proc:
            return None
        self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self.proc.stdout.close()
        self.log.close()
        self.proc = None
        if status != 0:
            # What the console said (a sanitizer's report, say) goes with the failure.
            with open(os.path.join(self.dir, "serve.err")) as f:
                sys.stderr.write("vdsraid serve ended with %r; its standard error:\n%s" % (status, f.read()[-20000:]))
        return status

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    # ---- the API
    def request(self, method, path, body=None, token=True, headers=None, raw=None):
        """(status, document, response headers) of one request."""
        h = dict(headers or {})
        if token is True:
            h["Authorization"] = "Bearer " + self.token
        elif token:
            h["Authorization"] = token
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
            h.setdefault("Content-Type", "application/json")
        if data is None and method in ("POST", "DELETE"):
            data = b""
        req = urllib.request.Request(self.base.rstrip("/") + path, data=data, method=method, headers=h)
        try:
            with urllib.request.urlopen(req, timeout=120) as r:
                text = r.read().decode()
                status, hdrs = r.status, dict(r.headers)
        except urllib.error.HTTPError as e:
            text = e.read().decode()
            status, hdrs = e.code, dict(e.headers)
        doc = json.loads(text) if text.strip() and hdrs.get("Content-Type", "").startswith("application/json") else text
        return status, doc, hdrs

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body=None, **kw):
        return self.request("POST", path, body, **kw)

    def delete(self, path, **kw):
        return self.request("DELETE", path, **kw)

    def wait_job(self, job_id, timeout=120):
        def ended():
            st, doc, _ = self.get("/api/jobs/%d" % job_id)
            return doc["job"] if st == 200 and doc["job"]["ended"] else None
        return wait_for("job %d to end" % job_id, ended, timeout)

    def luns(self):
        st, doc, _ = self.get("/api/luns")
        assert st == 200, doc
        return doc["luns"]

    # A drive whose whole space is free carries only the array's own metadata (a megabyte or
    # two); a drive with even a small LUN on it is a member of a disk array and not free.
    METADATA_BYTES = 64 << 20

    def free_drives(self, n):
        """Indexes of `n` drives with nothing on them that are not hot spares."""
        st, doc, _ = self.get("/api/drives")
        assert st == 200, doc
        free = [d["index"] for d in doc["drives"]
                if d["free"] >= d["size"] - self.METADATA_BYTES and "HOTSPARE" not in d["flagNames"]]
        assert len(free) >= n, [(d["index"], d["free"], d["flagNames"]) for d in doc["drives"]]
        return free[:n]

    # ---- the second host
    def vdsraid_other(self, *commands):
        """vdsraid --json on another prefix over the same array: its documents, one per command."""
        env = dict(self.env, VDS_PREFIX=self.other)
        out = subprocess.run([self.vdsraid, "--json", "--no-progress", "; ".join(commands)], env=env,
                             capture_output=True, text=True, timeout=300)
        return [json.loads(l) for l in out.stdout.splitlines() if l.strip()], out.returncode
