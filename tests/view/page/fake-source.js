// A data source for the page's tests: exact documents from a world the test
// sets up (before the page loads, as window.fakeWorld, or later through
// window.fake), with every request recorded.
(() => {
  "use strict";
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });

  const fake = {
    world: window.fakeWorld || { roots: [], sessions: {}, trees: {} },
    calls: [],
    violations,
    delay: 0,
    onChange: null,
    onStatus: null,
    setWorld(world) { this.world = world; },
    // A change, with the viewer's change count when the world counts them.
    change(version) { if (this.onChange) this.onChange(version); },
    status(up) { if (this.onStatus) this.onStatus(up); },
    document(until, root) {
      const w = this.world;
      const chosen = root != null && (w.trees[root] || w.sessions[root]) ? root : (w.roots[0] ?? null);
      const tree = (chosen != null && w.trees[chosen]) || { nodes: {}, stops: [] };
      if (until != null) {
        const i = tree.stops.findIndex((s) => s.id === until);
        if (i < 0) throw new Error("404 no event " + until);
        const past = (tree.past && tree.past[until]) || tree.nodes;
        return { at: until, events: i + 1, roots: w.roots, sessions: w.sessions, root: chosen, nodes: past, others: tree.others || {} };
      }
      const doc = { at: null, events: tree.stops.length, roots: w.roots, sessions: w.sessions, root: chosen,
        nodes: tree.nodes, others: tree.others || {}, stops: tree.stops };
      if (w.recheck_ms != null) doc.recheck_ms = w.recheck_ms;
      if (w.open) doc.open = w.open;
      return doc;
    },
  };
  window.fake = fake;

  window.kestruneSource = {
    graph(until, root) {
      fake.calls.push({ until: until ?? null, root: root ?? null });
      return new Promise((resolve, reject) => {
        setTimeout(() => {
          try {
            const doc = JSON.parse(JSON.stringify(fake.document(until, root)));
            fake.resolvedAt = performance.now();
            resolve(doc);
            if (fake.afterResolve) fake.afterResolve(until);
          } catch (e) { reject(e); }
        }, fake.delay);
      });
    },
    info() { return Promise.resolve({ now_ms: Date.now(), where: "/tmp/fake/events" }); },
    subscribe(onChange, onStatus) {
      fake.onChange = onChange;
      fake.onStatus = onStatus;
      if (!window.fakeStaysDown) setTimeout(() => onStatus(true), 0);
    },
    imageUrl(root, until, dark) {
      return "data:image/png;base64,iVBORw0KGgo=#" + encodeURIComponent(root) + (until ? "@" + until : "") + (dark ? "-dark" : "");
    },
    liveLabel: "Live",
  };
  // A world that counts its changes (`version`) tells its count as the
  // viewer does, in info(); `infos` counts those asked.
  if (fake.world.version != null) {
    window.kestruneSource.countsChanges = true;
    fake.infos = 0;
    window.kestruneSource.info = () => {
      fake.infos++;
      return Promise.resolve({ now_ms: Date.now(), where: "/tmp/fake/events", version: fake.world.version ?? undefined });
    };
  }
  // Opening and cloud reports, when the world asks for them: `opens` says how
  // each open ends (an error text, with an optional command) and `reports` is
  // the cloud reports' reply; `refuse` makes a change of a report fail.
  if (fake.world.opens) {
    window.kestruneSource.open = (id) => {
      fake.calls.push({ open: id });
      const result = fake.world.opens[id];
      if (!result || result.ok) return Promise.resolve({ ok: true });
      const error = new Error(result.error);
      error.command = result.command;
      return Promise.reject(error);
    };
  }
  if (fake.world.reports !== undefined) {
    window.kestruneSource.cloudReports = () => {
      fake.calls.push({ cloudReports: true });
      return Promise.resolve(JSON.parse(JSON.stringify(fake.world.reports)));
    };
    window.kestruneSource.changeCloudReport = (key, action) => {
      fake.calls.push({ change: key, action });
      return fake.world.refuse ? Promise.reject(new Error(fake.world.refuse)) : Promise.resolve();
    };
  }
})();
