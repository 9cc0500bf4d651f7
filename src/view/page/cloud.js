// Cloud alerts: the clouds' reports of what is wrong with them.
import { S } from "./state.js";
import { $, block, clean, closeDialog, h, openDialog, redraw, section, withCode } from "./dom.js";
import { plural } from "./names.js";
import { ago, clock } from "./times.js";
import { changeCloudReport } from "./actions.js";

// Only web addresses become links: a report could name any other scheme.
function webLink(url) {
  try {
    const parsed = new URL(String(url));
    return parsed.protocol === "http:" || parsed.protocol === "https:" ? parsed.href : null;
  } catch { return null; }
}

export function renderCloudAlerts() {
  if (S.cloudReports == null) return;
  let box = $("cloud-alerts");
  if (!box) {
    box = h("div", { id: "cloud-alerts", class: "cloud-alerts", role: "alert" });
    document.querySelector("aside.sessions").prepend(box);
  }
  const reports = S.cloudReports || [];
  box.hidden = !reports.length;
  redraw(box, reports.map((r) => h("button", { type: "button", class: "cloud-alert", "data-id": String(r.key),
    onclick: () => openCloudReport(r.key) },
  h("span", { class: "cloud-icon", "aria-hidden": "true" }, "!"),
  h("span", { class: "cloud-text" },
    h("b", null, `${r.cloud} isn’t working`),
    h("span", null, `${plural(Array.isArray(r.issues) ? r.issues.length : Number(r.issues) || 0, "problem")}, reported ${ago(r.at)}. What’s wrong?`)))));
}

function openCloudReport(key) {
  const report = (S.cloudReports || []).find((r) => r.key === key);
  if (!report) return;
  let dialog = $("cloud-modal");
  if (!dialog) {
    dialog = h("dialog", { id: "cloud-modal", class: "modal cloud", "aria-label": "What’s wrong with a cloud" });
    dialog.addEventListener("click", (event) => { if (event.target === dialog) closeDialog(dialog); });
    document.body.appendChild(dialog);
  }
  const body = report.report || {};
  const findings = Array.isArray(body.findings) ? body.findings : [];
  const fixes = report.fixes || {};
  const status = h("p", { class: "status", role: "status" });
  const act = async (action) => {
    status.textContent = "";
    try {
      await changeCloudReport(key, action);
    } catch (error) {
      status.textContent = "That didn’t work: " + clean((error && error.message) || "");
      return;
    }
    closeDialog(dialog);
  };
  const wrong = findings.filter((f) => f.level === "error" || f.level === "warn");
  const fine = findings.filter((f) => f.level === "ok" || f.level === "info");
  dialog.replaceChildren(h("div", { class: "modal-box" },
    h("button", { type: "button", class: "close", "aria-label": "Close", onclick: () => closeDialog(dialog) }, "×"),
    h("h2", null, `${report.cloud} isn’t working`),
    h("p", { class: "lead" }, `Reported ${clock(report.at)} by kestrune ${body.version || ""}${body.platform ? ` (${body.platform})` : ""}. `,
      "Fix what’s below, then start a new session there: a cloud that works again clears this by itself."),
    section("What’s wrong", h("ul", { class: "findings" }, wrong.map((f) => {
      const fix = f.issue != null && Object.hasOwn(fixes, f.issue) ? fixes[f.issue] : null;
      const href = fix && webLink(fix.link);
      return h("li", null,
        h("span", { class: `mark ${f.level}` }, f.level === "error" ? "✗" : "!"), " ", f.what,
        f.detail ? h("pre", null, block(f.detail)) : null,
        fix && fix.fix ? h("p", null, h("b", null, "Fix: "), withCode(fix.fix)) : null,
        fix && fix.link ? h("p", null, "More: ", href
          ? h("a", { href, target: "_blank", rel: "noopener noreferrer" }, fix.title || fix.link)
          : h("span", null, fix.title || fix.link)) : null);
    }))),
    fine.length ? section("What’s in place", h("ul", { class: "findings" },
      fine.map((f) => h("li", null, (f.level === "ok" ? "✓ " : "• ") + clean(f.what || ""))))) : null,
    Object.entries(body.logs && typeof body.logs === "object" ? body.logs : {}).map(([name, text]) =>
      section(`The end of ${name}`, h("pre", null, block(text)))),
    h("div", { class: "actions" },
      h("button", { type: "button", class: "btn dismiss", title: "Hide it until this cloud reports it again.",
        onclick: () => act("dismiss") }, "Dismiss"),
      h("button", { type: "button", class: "btn mute", title: `Never show this problem in ${report.cloud} again. Your account page can show it again.`,
        onclick: () => act("mute") }, "Never show this again")),
    status));
  openDialog(dialog);
}
