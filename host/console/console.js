// The storage console's page: polls /api/state and draws it; every change is a POST or DELETE
// with the token in the Authorization header. Text from the array goes in as text, never as markup.
"use strict";

(function () {
  const POLL_MS = 1500;

  // The token comes in the URL once; it is kept for this tab and taken out of the address bar,
  // so that it is neither bookmarked nor sent on as a referrer.
  const params = new URLSearchParams(location.search);
  let token = params.get("token") || sessionStorage.getItem("vdsraid-token") || "";
  if (params.has("token")) {
    sessionStorage.setItem("vdsraid-token", token);
    history.replaceState(null, "", location.pathname);
  }

  const $ = (id) => document.getElementById(id);
  let state = null;
  const picked = new Set();      // drive indexes picked on the grid
  let pickedKey = "";            // the drives' ids when picked: a new layout drops the picks
  const localErrors = [];        // what this page was refused, with the server's errors

  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === "class") e.className = v;
      // Through the CSSOM: the page's policy allows no inline style attribute.
      else if (k === "style") {
        for (const decl of v.split(";")) {
          const at = decl.indexOf(":");
          if (at > 0) e.style.setProperty(decl.slice(0, at).trim(), decl.slice(at + 1).trim());
        }
      }
      else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
      else if (k === "dataset") Object.assign(e.dataset, v);
      else e.setAttribute(k, v);
    }
    for (const c of children) {
      if (c === null || c === undefined) continue;
      e.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return e;
  }

  async function api(method, path, body) {
    const opts = { method, headers: { "Authorization": "Bearer " + token } };
    if (body !== undefined) {
      opts.headers["Content-Type"] = "application/json";
      opts.body = JSON.stringify(body);
    } else if (method !== "GET") {
      opts.body = "";
    }
    const res = await fetch(path, opts);
    let doc = null;
    try { doc = await res.json(); } catch (e) { doc = null; }
    if (!res.ok) {
      const err = (doc && doc.error) || { name: "HTTP " + res.status, message: res.statusText };
      throw Object.assign(new Error(err.message), { status: res.status, doc: err });
    }
    return doc;
  }

  function remember(e) {
    if (!e.doc) return;
    localErrors.push(Object.assign({ status: e.status, time: new Date().toISOString().slice(0, 19) + "Z" }, e.doc));
    while (localErrors.length > 10) localErrors.shift();
    drawErrors();
  }

  // ---------------------------------------------------------------- words
  function size(bytes) {
    if (bytes === null || bytes === undefined) return "–";
    const units = ["B", "KB", "MB", "GB", "TB", "PB"];
    let v = bytes, u = 0;
    while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
    return (u ? v.toFixed(2) : String(v)) + " " + units[u];
  }
  const word = (name, prefix) => (name || "").replace(prefix, "").replace(/_/g, " ").toLowerCase();
  const lunColour = (i) => "hsl(" + ((i * 67 + 200) % 360) + ", 62%, 52%)";

  function sub() {
    return state && state.subsystems && state.subsystems[0];
  }
  function lunsOf(s) { return (s && s.luns && s.luns.luns) || []; }
  function drivesOf(s) { return (s && s.drives && s.drives.drives) || []; }

  // ---------------------------------------------------------------- drawing
  function drawSubsystem(s) {
    const box = $("subsystem");
    box.replaceChildren();
    const d = s && s.subsystem && s.subsystem.subsystem;
    if (!d) { box.append(el("p", { class: "muted" }, "No subsystem.")); return; }
    box.append(el("p", {},
      el("strong", { id: "subsystem-name" }, d.friendlyName), "  ",
      el("span", { class: "muted" }, "WWN " + d.identification), "  ",
      el("span", { class: d.statusName === "VDS_SSS_ONLINE" ? "ok" : "bad" }, word(d.statusName, "VDS_SSS_")), "  ",
      el("span", { class: d.healthName === "VDS_H_HEALTHY" ? "ok" : "bad" }, word(d.healthName, "VDS_H_")), "  ",
      el("span", { class: "muted" }, d.numberOfInternalBuses + " buses of " + d.maxNumberOfSlotsEachBus + " slots")));
    const ctl = $("controllers");
    ctl.replaceChildren();
    const list = el("div", { class: "controllers" });
    const details = s.controllerDetails || [];
    details.forEach((cd, i) => {
      const c = cd && cd.controller;
      if (!c) return;
      const ports = ((s.portDetails || [])[i] || []).map((p) => p && p.port).filter(Boolean);
      list.append(el("div", { class: "controller", dataset: { index: i } },
        el("div", {}, el("strong", {}, c.friendlyName), "  ",
          el("span", { class: c.statusName === "VDS_CS_ONLINE" ? "ok" : "bad" }, word(c.statusName, "VDS_CS_")), "  ",
          el("span", { class: "muted" }, "WWN " + c.identification)),
        el("table", {}, el("tbody", {}, ...ports.map((p) =>
          el("tr", { class: "port" }, el("td", {}, p.friendlyName), el("td", {}, p.identification),
            el("td", { class: p.statusName === "VDS_PRS_ONLINE" ? "ok" : "bad" }, word(p.statusName, "VDS_PRS_"))))))));
    });
    ctl.append(list);
  }

  function drawDrives(s) {
    const grid = $("drive-grid");
    grid.replaceChildren();
    const drives = drivesOf(s);
    const key = drives.map((d) => d.id).join();
    if (key !== pickedKey) { picked.clear(); pickedKey = key; }
    const lunIndex = new Map(lunsOf(s).map((l) => [l.id, l.index]));
    const details = s.driveDetails || [];
    const d0 = s.subsystem && s.subsystem.subsystem;
    const slots = Math.max(d0 ? d0.maxNumberOfSlotsEachBus : 0, 0);
    const buses = new Map();
    for (const d of drives) {
      if (!buses.has(d.internalBusNumber)) buses.set(d.internalBusNumber, new Map());
      buses.get(d.internalBusNumber).set(d.slotNumber, d);
    }
    for (const bus of [...buses.keys()].sort((a, b) => a - b)) {
      const row = el("div", { class: "bus", dataset: { bus } }, el("div", { class: "bus-label" }, "Bus " + bus));
      const bySlot = buses.get(bus);
      const last = Math.max(...bySlot.keys());
      for (let slot = 0; slot <= Math.min(last, Math.max(slots - 1, last)); slot++) {
        const d = bySlot.get(slot);
        if (!d) { row.append(el("div", { class: "drive empty" }, "slot " + slot)); continue; }
        const det = details[d.index] && details[d.index].drive;
        const bar = el("div", { class: "extents" });
        for (const x of (det && det.extents) || []) {
          const li = lunIndex.get(x.lunId);
          const part = el("span", {
            class: x.used ? "used" : "free",
            title: x.used ? "LUN " + (li === undefined ? "?" : li) + ": " + size(x.size) : "free: " + size(x.size),
            style: "flex-grow:" + Math.max(x.size / 1e6, 1) + (x.used && li !== undefined ? ";background:" + lunColour(li) : ""),
          });
          if (li !== undefined) part.dataset.lun = li;
          bar.append(part);
        }
        const spare = (d.flagNames || "").includes("HOTSPARE");
        const cell = el("div", {
          class: "drive" + (picked.has(d.index) ? " picked" : ""),
          dataset: { index: d.index, bus, slot },
          title: d.friendlyName + " " + d.identification,
          onclick: () => { picked.has(d.index) ? picked.delete(d.index) : picked.add(d.index); drawDrives(sub()); pickChanged(); },
        },
          spare ? el("span", { class: "spare" }, "spare") : null,
          el("div", { class: "slot" }, "Drive " + d.index),
          el("div", { class: "small" }, "slot " + slot + " · " + size(d.size)),
          el("div", { class: "small " + (d.statusName === "VDS_DRS_ONLINE" ? "ok" : "bad") },
            word(d.statusName, "VDS_DRS_") + " · " + word(d.healthName, "VDS_H_")),
          bar,
          el("div", { class: "small muted" }, size(d.free) + " free"));
        row.append(cell);
      }
      grid.append(row);
    }
    $("create-drives").textContent = picked.size ? [...picked].sort((a, b) => a - b).join(", ") : "none picked";
  }

  function drawLuns(s) {
    const body = $("lun-table").tBodies[0];
    body.replaceChildren();
    const details = s.lunDetails || [];
    const luns = lunsOf(s);
    if (!luns.length) body.append(el("tr", {}, el("td", { colspan: 11, class: "muted" }, "There are no LUNs.")));
    for (const l of luns) {
      const det = (details[l.index] && details[l.index].lun) || {};
      const name = "LUN " + l.index + " (" + l.friendlyName + ")";
      body.append(el("tr", { dataset: { index: l.index, identification: l.identification } },
        el("td", {}, el("span", { class: "swatch", style: "background:" + lunColour(l.index) })),
        el("td", {}, "LUN " + l.index),
        el("td", { class: "name" }, l.friendlyName),
        el("td", { class: "num size" }, size(l.size)),
        el("td", { class: "type" }, word(l.typeName, "VDS_LT_")),
        el("td", { class: l.statusName === "VDS_LS_ONLINE" ? "ok" : "bad" }, word(l.statusName, "VDS_LS_")),
        el("td", { class: l.healthName === "VDS_H_HEALTHY" ? "ok" : "bad" }, word(l.healthName, "VDS_H_")),
        el("td", { class: "transition" }, word(l.transitionStateName, "VDS_TS_")),
        el("td", {}, (det.drives || []).join(", ")),
        el("td", { class: "unmask" }, l.unmaskingList ? l.unmaskingList.split(";").join(", ") : "none"),
        el("td", {},
          el("button", { type: "button", class: "extend", onclick: () => openExtend(l, name) }, "Extend…"), " ",
          el("button", { type: "button", class: "unmask-button", onclick: () => openUnmask(l, name) }, "Unmask…"), " ",
          el("button", { type: "button", class: "delete", onclick: () => openDelete(l, name) }, "Delete…"))));
    }
  }

  function drawJobs() {
    const box = $("jobs");
    const jobs = (state && state.jobs) || [];
    if (!jobs.length) return;
    box.replaceChildren();
    for (const j of jobs.slice().reverse()) {
      const result = j.result && j.result.error ? j.result.error.name + ": " + j.result.error.message : "";
      box.append(el("div", { class: "job " + j.state, dataset: { id: j.id, state: j.state } },
        el("span", { class: "command" }, j.command),
        el("div", { class: "bar" }, el("div", { class: "fill", style: "width:" + j.percent + "%" })),
        el("span", { class: "percent" }, j.percent + "%"),
        el("span", { class: "state" }, j.state),
        (j.state === "running" || j.state === "queued") && !j.cancelRequested
          ? el("button", { type: "button", class: "cancel", onclick: () => cancelJob(j.id) }, "Cancel") : null,
        el("span", { class: "muted" }, [result, ...(j.notices || [])].filter(Boolean).join(" · "))));
    }
  }

  function drawErrors() {
    const list = $("errors");
    list.replaceChildren();
    const seen = new Set();
    const all = [...((state && state.errors) || []), ...localErrors]
      .filter((e) => { const k = e.time + e.command + e.name; if (seen.has(k)) return false; seen.add(k); return true; })
      .sort((a, b) => (a.time < b.time ? 1 : -1)).slice(0, 10);
    if (!all.length) list.append(el("li", { class: "muted" }, "None."));
    for (const e of all) {
      list.append(el("li", {},
        el("span", { class: "muted" }, e.time + "  "), el("span", { class: "name" }, e.name), " ",
        el("span", {}, e.command + ": " + e.message + (e.reason ? " (" + e.reason + ")" : ""))));
    }
  }

  function draw() {
    const s = sub();
    $("status").textContent = "as of " + (state.refreshed || "–") + " · picture " + state.generation;
    $("status").dataset.generation = state.generation;
    if (!s) return;
    drawSubsystem(s);
    drawDrives(s);
    drawLuns(s);
    drawJobs();
    drawErrors();
  }

  async function poll() {
    try {
      state = await api("GET", "/api/state");
      draw();
    } catch (e) {
      $("status").textContent = "not connected: " + e.message;
      if (e.status === 401) { $("notoken").hidden = false; return; }
    }
    setTimeout(poll, POLL_MS);
  }

  // ---------------------------------------------------------------- the size query
  let queryNo = 0;
  async function pickChanged() {
    const n = ++queryNo;
    const out = $("create-maxsize");
    delete out.dataset.bytes;  // only an answer to the question now asked carries its bytes
    if (!picked.size) { out.textContent = "–"; return; }
    const q = "/api/query/maxsize?type=" + encodeURIComponent($("create-type").value) +
      "&drives=" + [...picked].sort((a, b) => a - b).join(",");
    out.textContent = "asking…";
    try {
      const doc = await api("GET", q);
      if (n === queryNo) { out.textContent = size(doc.maxLunSize); out.dataset.bytes = doc.maxLunSize; }
    } catch (e) {
      if (n === queryNo) out.textContent = e.doc ? e.doc.name : e.message;
    }
  }

  // ---------------------------------------------------------------- changes
  async function change(method, path, body) {
    try {
      const doc = await api(method, path, body);
      state = await api("GET", "/api/state");
      draw();
      return doc;
    } catch (e) {
      remember(e);
      return null;
    }
  }

  $("create-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const body = { type: $("create-type").value };
    if ($("create-largest").checked) body.size = "largest";
    else if ($("create-size").value.trim()) body.size = $("create-size").value.trim();
    if (picked.size) body.drives = [...picked].sort((a, b) => a - b);
    const doc = await change("POST", "/api/luns", body);
    if (doc) {
      picked.clear(); pickedKey = "";
      $("create-maxsize").textContent = "–";
      delete $("create-maxsize").dataset.bytes;
    }
  });
  $("create-type").addEventListener("change", pickChanged);
  $("create-largest").addEventListener("change", () => { $("create-size").disabled = $("create-largest").checked; });
  $("refresh").addEventListener("click", () => change("POST", "/api/refresh"));

  function cancelJob(id) { change("POST", "/api/jobs/" + id + "/cancel"); }

  // One panel serves the confirmation of a deletion, the extension and the unmasking.
  let panelAction = null;
  function openPanel(title, which, action) {
    $("panel-title").textContent = title;
    $("panel-extend").hidden = which !== "extend";
    $("panel-unmask").hidden = which !== "unmask";
    $("panel-ok").textContent = which === "delete" ? "Delete" : "OK";
    panelAction = action;
    $("panel").hidden = false;
  }
  $("panel-cancel").addEventListener("click", () => { $("panel").hidden = true; panelAction = null; });
  $("panel-ok").addEventListener("click", async () => {
    $("panel").hidden = true;
    const a = panelAction;
    panelAction = null;
    if (a) await a();
  });

  function openDelete(l, name) {
    openPanel("Delete " + name + "? Its data is lost.", "delete",
      () => change("DELETE", "/api/luns/" + l.index));
  }
  async function openExtend(l, name) {
    $("extend-size").value = "";
    $("extend-max").textContent = "…";
    openPanel("Extend " + name + " (" + size(l.size) + ")", "extend", () => {
      const body = {};
      if ($("extend-size").value.trim()) body.size = $("extend-size").value.trim();
      if (picked.size) body.drives = [...picked].sort((a, b) => a - b);
      return change("POST", "/api/luns/" + l.index + "/extend", body);
    });
    try {
      const q = picked.size ? "?drives=" + [...picked].sort((a, b) => a - b).join(",") : "";
      const doc = await api("GET", "/api/luns/" + l.index + "/maxextend" + q);
      $("extend-max").textContent = size(doc.maxBytesToAdd);
    } catch (e) { $("extend-max").textContent = e.doc ? e.doc.name : e.message; }
  }
  function openUnmask(l, name) {
    $("unmask-wwns").value = l.unmaskingList ? l.unmaskingList.split(";").join("; ") : "";
    openPanel("Hosts that may see " + name, "unmask", () => {
      const wwns = $("unmask-wwns").value.split(/[\s;,]+/).filter(Boolean);
      return change("POST", "/api/luns/" + l.index + "/unmask", wwns.length ? { wwns } : { mask: "none" });
    });
  }

  if (!token) { $("notoken").hidden = false; return; }
  poll();
})();
