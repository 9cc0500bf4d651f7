// Made by tools/build-app.mjs from src/core/agents.hpp: edit the registry
// there, then run npm run build-app.
// The agents' names, by provider.
export const PROVIDER_NAME = {
  "claude-code": "Claude Code",
  "codex": "Codex",
  "gemini": "Gemini CLI",
  "cursor": "Cursor",
};
