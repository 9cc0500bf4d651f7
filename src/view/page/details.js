// Details: the pane, the dialog, and opening a session.
import { S } from "./state.js";
import { $, block, closeDialog, h, openDialog, redraw, restartAnimation, section } from "./dom.js";
import { nameOf, nodeName, nodeOf, plural, short } from "./names.js";
import { clock } from "./times.js";
import { dot, statePill } from "./marks.js";
import { known } from "./model.js";
import { canOpen } from "./source.js";
import { closeModal, openSession, selectNode, selectRoot } from "./actions.js";

const LINK_LABEL = {
  env: "Inherited from its parent’s shell",
  run: "kestrune run",
  process: "Its processes (the parent’s agent started it)",
  suggested: "Its name (the parent suggested it, and you started it)",
};

function modal() {
  let dialog = $("node-modal");
  if (dialog) return dialog;
  dialog = h("dialog", { id: "node-modal", class: "modal", "aria-label": "Details" });
  dialog.addEventListener("click", (event) => { if (event.target === dialog) closeDialog(dialog); });
  dialog.addEventListener("close", closeModal);
  document.body.appendChild(dialog);
  return dialog;
}

function renderModal() {
  if (S.modal == null) {
    const open = $("node-modal");
    if (open && open.open) closeDialog(open);
    return;
  }
  const dialog = modal();
  redraw(dialog, [h("div", { class: "modal-box" },
    h("button", { type: "button", class: "close", "data-id": "close", "aria-label": "Close", onclick: () => closeDialog(dialog) }, "×"),
    drawDetail(S.modal))]);
  openDialog(dialog);
}

// The pane is drawn anew only when what it shows may have changed: the
// documents, the chosen node, an open under way, and the day its times are
// told by. A big session lists thousands of spawns, too many to compare with
// those drawn at every change elsewhere on the page.
let paneFrom = null;
export function renderDetail() {
  const from = [S.shown, S.live, S.selected, S.root, S.opened, S.skew, new Date().toDateString()];
  if (!paneFrom || from.some((x, i) => !Object.is(x, paneFrom[i]))) {
    paneFrom = from;
    redraw($("detail"), drawDetail());
  }
  renderModal();
  showAsked();
}

// Brings the details last asked for into view once, at the section asked
// for: in the dialog when it is open, else in the pane.
let shownAt = null;
function showAsked() {
  if (S.detailAt === shownAt) return;
  shownAt = S.detailAt;
  if (!shownAt) return;
  const at = shownAt.at;
  const dialog = $("node-modal");
  if (S.modal != null && dialog) {
    const head = at ? Array.from(dialog.querySelectorAll("h3")).find((el) => el.textContent.startsWith(at)) : null;
    if (head) {
      const section = head.closest("section");
      section.scrollIntoView({ block: "start" });
      restartAnimation(section, "spot");
    } else {
      dialog.scrollTop = 0;
    }
    return;
  }
  const pane = $("detail");
  const head = at ? Array.from(pane.querySelectorAll("h3")).find((el) => el.textContent.startsWith(at)) : null;
  if (head) head.closest("section").scrollIntoView({ block: "start" });
  else pane.scrollTop = 0;
}

function nodeLink(graph, id) {
  if (graph && graph.nodes && graph.nodes[id]) {
    return h("button", { type: "button", class: "link", "data-id": id, dir: "auto", onclick: () => selectNode(id) }, nameOf(graph, id));
  }
  if (known(S.live, id)) {
    return h("button", { type: "button", class: "link", "data-id": id, dir: "auto", title: "Show its own tree", onclick: () => selectRoot(id) },
      nameOf(S.live, id));
  }
  return h("span", { class: "mono" }, short(id));
}

function drawDetail(id = S.selected) {
  const graph = S.shown || S.live;
  const node = graph && graph.nodes && id != null ? graph.nodes[id] : null;
  if (!node) {
    const there = id != null && S.live && S.live.nodes && S.live.nodes[id];
    return [h("p", { class: "note" }, there ? "This hadn’t started yet at this point in the timeline."
      : "Select a session or agent to see its tasks, waits and messages.")];
  }
  const isRoot = id === S.root && node.kind === "session";
  const tasks = node.tasks || [];
  const done = tasks.length - (node.open_tasks || 0);
  const blocked = node.blocked;
  const spawns = node.spawns || [];
  const messages = node.messages || [];
  let kind;
  if (node.provider === "run") kind = "A command, run by kestrune run";
  else if (node.kind === "session") kind = "Session";
  else kind = (node.agent_type || "Agent") + (node.background ? " (background)" : "");
  const rows = [
    ["Kind", kind], ["Provider", node.provider], ["Parent", node.parent ? nodeLink(graph, node.parent) : null],
    ["Linked by", node.link ? LINK_LABEL[node.link] || node.link : null],
    ["Background agents", node.background_agents ? String(node.background_agents) : null],
    ["Folder", node.cwd], ["Started", node.started_at ? clock(node.started_at) : null],
    ["Ended", node.ended_at ? clock(node.ended_at) : null], ["Last event", node.last_event_at ? clock(node.last_event_at) : null],
  ].filter(([, v]) => v);
  return [
    h("div", { class: "detail-head" },
      h("h2", null, (isRoot ? "Session · " : "") + nodeName(node), " ", statePill(node.state)),
      h("div", { class: "id-row" }, h("span", { class: "mono", title: id }, id), copyButton(id, "copy-id"))),
    renderOpen(id),
    node.state === "input_required" ? h("div", { class: "needs-box" }, "Needs you: " + (node.attention || "waiting for input")) : null,
    node.purpose || node.headline ? h("p", { class: "lead", dir: "auto" }, node.purpose || node.headline) : null,
    node.purpose && node.headline ? h("p", { class: "headline", dir: "auto" }, node.headline) : null,
    blocked ? section("Waiting on",
      h("ul", { class: "waits" }, (blocked.on || []).map((on) => {
        const other = nodeOf(graph, on);
        return h("li", null, dot((other && other.state) || "idle"), nodeLink(graph, on));
      })),
      blocked.starting ? h("p", null, plural(blocked.starting, "agent") + " starting…") : null,
      blocked.nodes || blocked.open_tasks ? h("p", null,
        `${plural(blocked.nodes || 0, "unfinished node")} and ${plural(blocked.open_tasks || 0, "open task")} before this can continue.`) : null)
      : null,
    tasks.length ? section(`Tasks · ${done}/${tasks.length} done`,
      h("ul", { class: "tasks" }, tasks.map((t) => {
        const icon = t.status === "completed" ? "✓" : t.status === "in_progress" ? "▸" : "○";
        return h("li", { class: t.status === "completed" ? "done" : null },
          h("span", { class: "task-icon", "aria-label": String(t.status || "pending").replace(/_/g, " ") }, icon),
          h("span", { dir: "auto" }, t.status === "in_progress" ? t.active_text || t.text : t.text));
      }))) : null,
    spawns.length ? section(spawns.some((s) => s.kind === "session") ? "Agents and sessions it started" : "Agents it started",
      h("ul", { class: "spawns" }, spawns.map((s) => {
        const child = s.child != null ? nodeOf(graph, s.child) : null;
        return h("li", null,
          dot(child ? child.state : s.returned ? "completed" : "working"),
          s.child != null ? nodeLink(graph, s.child) : (s.agent_type || "Agent") + " (starting…)",
          h("div", { class: "meta" }, [s.purpose, s.background ? "background" : "waited for"].filter(Boolean).join(" · ")),
          s.requested_at ? h("div", { class: "meta" }, clock(s.requested_at)) : null);
      }))) : null,
    messages.length ? section("Messages",
      h("ul", { class: "messages" }, messages.map((m) => h("li", null,
        h("span", { title: m.direction }, m.direction === "sent" ? "↗" : "↙"), " ",
        m.direction === "sent" ? "To " : "From ", m.peer != null ? nodeLink(graph, m.peer) : null,
        m.summary ? h("div", null, m.summary) : null,
        m.body ? h("div", { class: "body" }, block(m.body)) : null,
        m.ts ? h("div", { class: "meta" }, clock(m.ts)) : null)))) : null,
    section("Details", h("dl", null, rows.map(([name, value]) => [h("dt", null, name), h("dd", null, value)]))),
  ];
}

function copyButton(text, id) {
  return h("button", { type: "button", class: "btn copy", "data-id": id, onclick: (event) => copy(text, event.currentTarget) }, "Copy");
}

async function copy(text, button) {
  try {
    await navigator.clipboard.writeText(text);
    button.textContent = "Copied";
    setTimeout(() => { button.textContent = "Copy"; }, 1200);
  } catch {
    button.textContent = "Copy failed";
  }
}

function renderOpen(id) {
  const offer = S.live && S.live.open && S.live.open[id];
  if (!canOpen() || !offer) return null;
  const app = offer.app;
  const state = (S.opened && S.opened.id === id) ? S.opened : null;
  const label = offer.desktop ? `Open in ${app}` : offer.copy ? `Open a copy in ${app}` : `Resume in ${app}`;
  const title = offer.desktop ? `Show it in ${app}, as it is.`
    : offer.copy ? "It hasn’t ended, so it’s probably open somewhere already. This opens a copy of its conversation in a new terminal window."
    : "Resume it in a new terminal window.";
  return h("div", { class: "open-box" },
    h("button", { type: "button", class: "btn open", "data-id": "open", title, disabled: !!(state && state.busy),
      onclick: () => openSession(id) }, label),
    state && state.error ? [h("p", { class: "error" }, state.error),
      state.command ? h("div", { class: "run-it" }, h("span", null, "Run it yourself:"),
        h("code", { class: "mono", title: state.command }, state.command), copyButton(state.command, "copy-command")) : null] : null,
    state && state.done ? h("p", { class: "opened" }, offer.desktop ? `Opened in ${app}.` : "Opened in a new terminal window.") : null);
}

