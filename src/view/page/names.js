// Names of nodes and sessions, from the documents alone.
import { PROVIDER_NAME } from "./agents.js";

function localId(id) {
  const text = String(id || "");
  return text.slice(Math.max(text.lastIndexOf("/"), text.lastIndexOf(":")) + 1);
}
export const short = (id) => localId(id).slice(0, 8);

export function basename(path) {
  const parts = String(path || "").split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : null;
}

export function nodeName(node) {
  if (!node) return "Unknown";
  if (node.kind === "agent") {
    if (node.title && (!node.agent_type || node.agent_type === "default")) return node.title;
    return `${node.agent_type || "Agent"} ${node.title || short(node.id)}`;
  }
  const folder = basename(node.cwd);
  if (node.title) return folder && folder !== node.title ? `${folder}: ${node.title}` : node.title;
  if (node.purpose) return node.purpose;
  if (node.parent) return `${PROVIDER_NAME[node.provider] || node.provider} session ${short(node.id)}`;
  return folder || `Session ${short(node.id)}`;
}

export function nodeOf(graph, id) {
  if (!graph || id == null) return null;
  return (graph.nodes && graph.nodes[id]) || (graph.others && graph.others[id]) || null;
}
export const nameOf = (graph, id) => {
  const node = nodeOf(graph, id);
  return node ? nodeName(node) : short(id);
};


export const plural = (n, word) => `${n} ${word}${n === 1 ? "" : "s"}`;
export const isDone = (state) => state === "completed" || state === "canceled";

export function appName(provider) {
  if (provider === "run") return "kestrune run";
  return PROVIDER_NAME[provider] || String(provider || "");
}
