// Browser storage: every read and write survives storage being unavailable.

export const store = {
  get(key) {
    try { return window.localStorage.getItem(key); } catch { return null; }
  },
  set(key, value) {
    try { window.localStorage.setItem(key, value); } catch { /* page life only */ }
  },
  // A stored list of texts; anything unreadable counts as empty.
  list(key) {
    try {
      const value = JSON.parse(this.get(key));
      return Array.isArray(value) ? value.filter((v) => typeof v === "string") : [];
    } catch { return []; }
  },
};
