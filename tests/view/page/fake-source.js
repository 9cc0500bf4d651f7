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
    change() { if (this.onChange) this.onChange(); },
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
})();
