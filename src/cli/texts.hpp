// The help texts of the command line: the top level's, and each
// subcommand's about line, long about and examples. Constant data: the
// @NAME@ marks stand for the site's names (site.hpp) and are filled in only
// when a page is printed.
#pragma once

#include <string_view>

namespace cli::texts {

// The raw string opens on the next line, so the text has no leading newline. It matches the first
// line of top_long_about word for word, and the two must be kept in step. Unlike the subcommands'
// about lines, it ends with a full stop.
inline constexpr std::string_view top_about =
    R"~(Record, watch and share a live graph of your AI coding agents.)~";

// The text starts right after `R"~(`, so the first line carries no newline and the last line ends
// at `)~"` without one. Its only mark is @SITE_URL@. The bullets are plain text, indented two
// spaces, not markup.
inline constexpr std::string_view top_long_about = R"~(Record, watch and share a live graph of your AI coding agents.

Kestrune records what your coding agents do, from their own hooks, and shows
how the sessions relate:

  - which session started which agents, and who is waiting on whom
  - what needs you: permission prompts, questions, plans to approve
  - what looks stuck or deadlocked, and how much work is left
  - what the sessions sent each other

Everything is recorded on your local machine, the one kestrune runs on.
Nothing leaves it unless you share it, with `watch-remote` or at
@SITE_URL@.)~";

// The short page's closing lines. The second line promises examples, data locations and settings,
// which are the sections top_after_long_help holds, so the two texts must keep covering the same
// topics.
inline constexpr std::string_view top_after_help = R"~(Get started: `kestrune install claude-code` (or `codex`), then start a new session.
Run `kestrune --help` for examples, where data lives, and settings.)~";

// The long page's closing text has no @ marks. In the settings table, every description starts at
// the same column, and continuation lines are indented to that column. A new variable or a longer
// name has to keep that alignment, or the table's second column breaks up.
inline constexpr std::string_view top_after_long_help = R"~(Getting started:
  1. kestrune install claude-code
     Add the recording hooks and the /kestrune command.
  2. Start a new Claude Code session. Sessions that were already running aren't
     recorded. Using Codex? `kestrune install codex` records its sessions
     too.
  3. kestrune tail
     Watch it live in this terminal, or in your browser with
     `kestrune view --open`.

Examples:
  kestrune tree --all
      Every session, once, as text.

  kestrune snapshot
      A picture of this session, sized for a phone.

  kestrune watch-remote
      Share it live, to your account; prints where to see it.

  kestrune install codex
      Record Codex's sessions as well.

Where things live:
  ~/.kestrune/events/   One JSON Lines file per session
  ~/.kestrune/images/   Pictures from `snapshot`

  On Windows the folder is %USERPROFILE%\.kestrune.

Settings (environment variables):
  KESTRUNE_HOME=<dir>            Keep data somewhere else
  KESTRUNE_CAPTURE_BODIES=1      Also record message bodies and final agent
                                 messages
  KESTRUNE_RAW=1                 Also keep raw hook payloads, for building
                                 adapters
  KESTRUNE_NOW=<RFC 3339 time>   Read logs as if it were this time
  KESTRUNE_AGENT_COMMANDS=a,b    More programs that start an agent session
                                 when run from an agent's shell (claude,
                                 codex, gemini and other common ones are
                                 known)
  KESTRUNE_TOKEN=<API token>     Log watch-remote in with an API token from
                                 your account page, not the browser: for a
                                 cloud instance, say

`kestrune <command> -h` (or --help) explains a command in full, with examples.)~";

// Like every subcommand's about line here, it ends without a full stop, unlike top_about.
inline constexpr std::string_view install_about =
    R"~(Set up a coding agent: hooks that record its sessions, and an /kestrune command)~";

// The longest help text. It covers local hooks and the command per agent, cloud setups, where the
// command file goes and what each --scope means. Its marks are @CLAUDE_CLOUD@, @CODEX_CLOUD@ and
// @SITE_HOST@, and the last is followed directly by "/watch". The backup file names and skill
// paths are fixed text here, written out by hand.
inline constexpr std::string_view install_long_about = R"~(Set up a coding agent to work with Kestrune. For Claude Code this does two
things:

  1. Adds hooks to Claude Code's settings, so every new session is recorded,
     including sessions one starts from its shell (`claude -p`, `codex exec`,
     `kestrune run`), which appear under it. Each hook runs
     `kestrune emit` in the background: it takes a few milliseconds, never
     blocks the agent, and never sends anything anywhere. Everything else in the
     settings file is kept, and the file as it was without Kestrune is backed
     up beside it (settings.json.kestrune.bak); installing again or
     uninstalling keeps that backup. Sessions that were already running aren't
     recorded; start a new one. Installing again brings older hooks up to date.
  2. Adds an /kestrune command (a skill). Run it in any session for a picture
     of the session and a short summary of what needs you, what looks stuck and
     what's in progress. `/kestrune all` covers every session from the last
     day, and `/kestrune share` gives you a live link. Claude can also use it
     by itself when you ask how your agents are doing.

For Codex it does the same: hooks in Codex's hooks file (~/.codex/hooks.json, or
$CODEX_HOME's), with the file as it was backed up beside it
(hooks.json.kestrune.bak), and the $kestrune command. Codex only runs a
hook once it's trusted, so it also trusts Kestrune's, in Codex's config.toml,
as Codex's /hooks would (backing that file up too, as
config.toml.kestrune.bak), and turns on Codex's plan tool (update_plan, off
by default) unless that file already says either way. Nothing else there
changes. Codex reads its hooks only when it starts, so afterwards restart the
ChatGPT app (quit it with Cmd+Q) and any Codex already running in a terminal;
the install ends by saying so. Sessions in the terminal and in the ChatGPT
desktop app (which runs the same Codex) are recorded: a session's plan, the
subagents it starts and waits for, when it needs your approval or an answer, and
sessions it starts from its shell.

In the cloud: `install claude-code --cloud` adds hooks for Claude Code's cloud
(@CLAUDE_CLOUD@) to a project's settings, to commit; `install codex --cloud`,
run in a Codex cloud environment's setup script (@CODEX_CLOUD@), adds hooks
for Codex's cloud to Codex's own files there (in /opt/codex, its home in the
cloud); `install cursor --cloud --scope project` adds hooks for Cursor's cloud
agents to a project's .cursor/hooks.json, to commit. Each way, each cloud
session is recorded and shared live, at @SITE_HOST@/watch, to the
account whose API token the environment gives as KESTRUNE_TOKEN. The site's
Download section has the steps, for each.

For Cursor it does the same: hooks in Cursor's hooks file
(~/.cursor/hooks.json), which record chats in the Cursor app and its CLI
(`agent`), and the /kestrune command (a skill). Cursor's hooks don't say when
a chat is waiting for you, so what it's waiting on (a command to approve, a
question, a plan to review) comes from Cursor's own records of the chat, read
while `kestrune view` or `watch-remote` runs.

For Gemini CLI it adds just the command for now. Its own sessions aren't
recorded yet, so it shows the sessions of the agents that are.

Where the command goes (with --scope user):
  Claude Code   ~/.claude/skills/kestrune/SKILL.md; run it as /kestrune
  Codex         ~/.agents/skills/kestrune/SKILL.md; run it as $kestrune
  Cursor        ~/.cursor/skills/kestrune/SKILL.md; run it as /kestrune
  Gemini CLI    ~/.gemini/commands/kestrune.toml; run it as /kestrune

What --scope changes:
  user      Every project: files in your home folder. The default.
  project   Just this project: .claude/ (or .codex/ and .agents/, .cursor/,
            .gemini/) in this folder, which you'd usually commit. Its hooks run
            `kestrune` from PATH, so everyone who uses the project needs it
            installed. Codex only runs a project's hooks once you've trusted the
            project in Codex.
  local     Like project, but Claude Code's hooks go in
            .claude/settings.local.json, which isn't committed. Codex and Cursor
            have no such file, so their hooks aren't added. (The command still
            goes in the project's folder: there's nowhere else. Uninstalling
            with --scope local leaves it if it's committed, since it's then the
            project's.)

It lists what it will change and asks before writing: --yes skips the question,
and --dry-run only shows the changes. Installing again changes nothing unless
something is out of date. A command file of the same name that you wrote
yourself is never overwritten.)~";

// Unlike the other texts, this is one line with no line breaks, so any wrapping is left to
// whatever shows it. It uses four marks: @CLAUDE_CLOUD@, @SITE_HOST@, @FILES_HOST@ and
// @CODEX_CLOUD@. It also holds a non-ASCII arrow, so its byte length is larger than its character
// count.
inline constexpr std::string_view install_cloud =
    R"~(For Claude Code: add the hooks for Claude Code's cloud (@CLAUDE_CLOUD@) to this project's settings (.claude/settings.json), to commit. They do nothing on a computer; in a cloud session they install kestrune if it isn't there, record the session, and share it live to the account whose API token the cloud environment gives as KESTRUNE_TOKEN. The environment's network access must allow @SITE_HOST@ and @FILES_HOST@. For Codex: run in a Codex cloud environment's setup script (@CODEX_CLOUD@), after installing kestrune there, with --yes. It adds the hooks to Codex's files in the cloud (/opt/codex), all run as they happen, since the cloud doesn't run hooks in the background; the session's first starts sharing it live, to the account whose API token the environment gives as KESTRUNE_TOKEN. The environment's agent internet access must allow @SITE_HOST@, with all HTTP methods. For Cursor, with --scope project: add the hooks for Cursor's cloud agents to this project's .cursor/hooks.json, to commit. They do nothing on a computer; on a cloud agent's machine, a turn's first installs kestrune if it isn't there and starts sharing live, to the account whose API token is a secret named KESTRUNE_TOKEN in Cursor's dashboard (Cloud Agents → Secrets), and each records what it's told.)~";

// Every example follows one layout: the command indented two spaces, its explanation indented six,
// and a blank line between examples. The `--command "..."` example keeps its double quotes as
// plain characters, which the raw literal allows without escaping.
inline constexpr std::string_view install_examples = R"~(Examples:
  kestrune install claude-code
      Hooks and /kestrune for every project.

  kestrune install claude-code --dry-run
      Show exactly what would change, and change nothing.

  kestrune install claude-code --scope project
      Just this project, in .claude/ (usually committed).

  kestrune install claude-code --cloud
      Record and share this project's sessions in Claude Code's cloud
      (@CLAUDE_CLOUD@): commit .claude/settings.json, and give the cloud
      environment an API token.

  kestrune install codex --cloud --yes
      In a Codex cloud environment's setup script (@CODEX_CLOUD@), after the
      install script: record and share its tasks, given an API token in the
      environment's variables.

  kestrune install cursor --cloud --scope project
      Record and share this project's Cursor cloud agents: commit
      .cursor/hooks.json, and add an API token as a secret in Cursor's
      dashboard.

  kestrune install claude-code --no-slash-command
      Just the hooks.

  kestrune install codex
      Record Codex's sessions too, and add $kestrune to it. (`gemini` adds
      just the command.)

  kestrune install cursor
      Record Cursor's chats, in its app and its CLI, and add /kestrune to it.

  kestrune install claude-code --command "/opt/bin/kestrune emit --provider claude-code"
      Register a different path for the hooks. They use this executable by
      default.)~";

// A short about line. Its backticks are literal characters, shown as they are.
inline constexpr std::string_view uninstall_about =
    R"~(Remove what `install` added)~";

// It has no @ marks. It names the same settings.json.kestrune.bak backup as install_long_about, so
// both texts need changing together if that name changes.
inline constexpr std::string_view uninstall_long_about = R"~(Remove what `install` added: Kestrune's hooks from the agent's settings, and
the /kestrune command if Kestrune wrote it.

Everything else in the settings file is kept, and so is the backup `install`
made of it before it had the hooks (settings.json.kestrune.bak). A settings
file left with nothing in it (`{}`) is removed too, unless there's a backup
beside it, and so is a .claude, .agents, .cursor or .gemini folder left empty. A
command file you wrote yourself is left alone. Use the same --scope you
installed with.

What's already been recorded stays in ~/.kestrune; delete that folder to
remove it.)~";

// Uses the same two-space and six-space layout as install_examples, with one example for each of
// the default, project scope, dry run and a second agent.
inline constexpr std::string_view uninstall_examples = R"~(Examples:
  kestrune uninstall claude-code
      Remove the hooks and the command from your user settings.

  kestrune uninstall claude-code --scope project
      Remove them from this project.

  kestrune uninstall claude-code --dry-run
      Show what would be removed, and remove nothing.

  kestrune uninstall codex
      Remove the hooks, their trust and the command from Codex.)~";

// The about line for tree, without a full stop like the other subcommand lines.
inline constexpr std::string_view tree_about =
    R"~(Print the graph once, as a text tree)~";

// It sends readers to `tail -h` for the markers instead of listing them, so the marker table in
// tail_long_about documents tree's output too.
inline constexpr std::string_view tree_long_about = R"~(Print the graph once, as text, and exit.

Shows each session active in the last day (--all for every one) with its agents
underneath, using the same markers as `tail` (`kestrune tail -h` explains
them). Handy in scripts, or to paste into a message.)~";

// The --stale-minutes example carries the same value, 10, as the matching one in tail_examples.
inline constexpr std::string_view tree_examples = R"~(Examples:
  kestrune tree
      Sessions from the last day.

  kestrune tree --all
      Every session ever recorded.

  kestrune tree --stale-minutes 10
      Flag quiet agents sooner.)~";

// The about line for tail, without a full stop like the other subcommand lines.
inline constexpr std::string_view tail_about =
    R"~(Watch the graph live in this terminal)~";

// It holds non-ASCII characters: box-drawing tree lines and an ellipsis. The sample line and the
// marker table are aligned with spaces, not tabs. The 30-minute default, the quarter-second
// polling and the five-second redraw are fixed text here, not read from any setting.
inline constexpr std::string_view tail_long_about = R"~(Watch the graph live in this terminal.

Takes over the terminal like `top` and redraws as events arrive. The top line
sums everything up: how many sessions and working agents, and, in colour, how
many need you, look stuck or are deadlocked. Below it, each session is a tree of
its agents, most recently active first:

  claude-code:e0000002  search-indexer  [working]  Rebuilding the index schema
  └─ Explore a91d0160  [working] (stale?)  Profile the slow bulk import

How to read it:
  [working] [idle] [input_required] [completed] [failed] [canceled]
                 The state. idle means its turn is over and it's waiting for
                 your next message.
  needs you: …   It's waiting on you: a permission prompt, a question, or a plan
                 to approve.
  (stale?)       Working, but no events for --stale-minutes (30 by default). It
                 may have hung or crashed, or be in one long, quiet command.
  waiting on …   Blocked on another agent or session, with how much work is
                 ahead of it. "looks stuck" names a stale one it's waiting on.
  DEADLOCK       Sessions waiting on each other: none of them can finish.
  tasks 3/5      Its task list: done out of total.

Keys:
  q, Esc, Ctrl+C   Quit. The terminal is put back as it was.
  a                Show or hide sessions with no activity in the last day.

It checks for new events four times a second, and redraws at least every five
seconds so "stale?" keeps up with the clock. Lines are cut to the terminal's
width; if there are more than fit, it says how many more.

When its output isn't a terminal (piped or redirected), it prints the whole
picture each time something changes instead, so it can be logged.)~";

// The last example's `|` and `tee` are shell syntax shown to the reader. Nothing in this string is
// run.
inline constexpr std::string_view tail_examples = R"~(Examples:
  kestrune tail
      Every session from the last day.

  kestrune tail --session current
      Just the session this runs in (or the latest one in this folder).

  kestrune tail --session 5f2c
      Just the session whose id starts with 5f2c.

  kestrune tail --ascii
      Plain | and ` for the tree, for terminals without Unicode.

  kestrune tail --stale-minutes 10
      Flag quiet agents sooner.

  kestrune tail | tee graph.log
      Not a terminal: a new frame is printed on each change.)~";

// The about line for view, without a full stop like the other subcommand lines.
inline constexpr std::string_view view_about =
    R"~(Watch the graph live in your browser, with a timeline to step through)~";

// The port 7777 and the sample link with its "…" key are fixed text. The section table aligns its
// descriptions at one column with space padding, and it uses arrow characters for the keys.
inline constexpr std::string_view view_long_about = R"~(Watch the graph live in your browser, and step back through its history.

Serves a web page on port 7777 (or --port) until you stop it with Ctrl+C, and
prints its link (http://127.0.0.1:7777/?key=…), which carries a key made for
this run: only someone with the link can use it, so other accounts on the
machine kestrune runs on can't. It's only reachable from that machine, and it
refuses requests made by other websites. --open opens the link in your browser.
If a viewer is already running on the port (one from an older version, say),
it's stopped and this one takes its place; anything else on the port is left
alone.

The page has:
  Sessions     Every session, with anything that needs you, is deadlocked or
               looks stuck called out. "Older" shows sessions from before today.
  Tree         The selected session's agents, what each is doing, its task
               progress, and what it's waiting on.
  Details      Click any session or agent: its tasks, what it's waiting on, the
               agents it started, its messages, and when things happened.
  Timeline     Every event in the session is a stop on a slider. Drag it, click
               it, or use ← and → to see the graph exactly as it was at that
               moment; the node that step changed is ringed. "Live" (or L, or
               End) jumps back to now.
  Save image   A picture of the session as it is at the step you're on.
  Resume       A Claude Code or Codex session's details, or a chat in Cursor's
               CLI's, have a button that reopens it: in the Claude app or the
               ChatGPT app if that's where it ran, else in a new terminal
               window, in its folder (`claude --resume`, `codex resume`,
               `agent --resume`). One that hasn't ended is probably still open
               somewhere, so that opens a copy of its conversation instead
               (`codex fork`); a Cursor chat is offered only between its turns,
               since its CLI has no copy to open. If it can't open a window, it
               tells you the command to run. The shared site doesn't have this.

The page updates as events arrive, without reloading.)~";

// The last example sets two environment variables before the command on one shell line. It points
// the data folder at the example logs and fixes the time the logs are read at.
inline constexpr std::string_view view_examples = R"~(Examples:
  kestrune view --open
      Start it, and open it in your browser.

  kestrune view --port 8080
      Use another port (if 7777 is taken, or to run two).

  KESTRUNE_HOME=examples/logs KESTRUNE_NOW=2026-09-25T12:00:00Z kestrune view --open
      Browse the example logs that come with Kestrune's source.)~";

// The about line for snapshot. Its "print its path" matches snapshot_picture, whose success value
// is the path shown.
inline constexpr std::string_view snapshot_about =
    R"~(Save a picture of a session, sized for a phone, and print its path)~";

// Its account of formats agrees with snapshot_picture: SVG is written only to --out, and the
// images folder gets PNG under names from picture_name. The 1080-pixel width and 30-agent cut-off
// are stated here as fixed figures.
inline constexpr std::string_view snapshot_long_about = R"~(Save a picture of a session and print where it went.

The picture is sized for a phone (1080 pixels wide). From the top: the session's
name and state, a callout for anything that needs you, its agents as a tree
(stuck ones flagged), and its task list. A big session shows its first 30 agents
and counts the rest. It's made for sharing: an agent can run this and send you
the image, which is what the /kestrune command does.

Which session it draws:
  --session <id>      That session: its id, or the first few characters of it.
  --all               Every session active in the last day, one after another.
  --session current   The Claude Code, Codex or Cursor session this runs in,
                      then the latest session in this folder, then the latest
                      anywhere. This is also the default for a picture.

Only the file's path is printed, so scripts can use it. By default the picture
goes in ~/.kestrune/images/ with a new name each time. --out chooses the
file, and its extension chooses the format: .png, .svg, or .json. As .json, it's
the graph as data: with --session or --all, just the sessions they choose and
any they exchanged messages with, plus any of those wait on (directly or not);
with neither, every session, as --json prints. It won't replace a file that's
already there unless you add --force.)~";

// The `~` delimiter is needed here. The last example contains `"$(kestrune snapshot)"`, and its
// `)"` would end a plain `R"(` literal early.
inline constexpr std::string_view snapshot_examples = R"~(Examples:
  kestrune snapshot
      This session (or the latest one here), as a PNG.

  kestrune snapshot --session 5f2c --theme dark
      The session whose id starts with 5f2c, in dark colours.

  kestrune snapshot --all
      Every session from the last day, in one tall picture.

  kestrune snapshot --out graph.svg
      As SVG, to the file you name.

  kestrune snapshot --json
      The whole graph as JSON on standard output, for scripts.

  open "$(kestrune snapshot)"
      Make one and open it (macOS; use xdg-open on Linux).)~";

// The about line for watch-remote, without a full stop like the other subcommand lines.
inline constexpr std::string_view watch_remote_about =
    R"~(Share the graph live on the web, to your account)~";

// It uses two marks, @SITE_URL@ and @TOKEN_PREFIX@. The token example puts the prefix mark
// straight before an ellipsis, so it shows how a token begins without giving a whole one. The
// timings (one second, five seconds, a week, a minute) are fixed text.
inline constexpr std::string_view watch_remote_long_about = R"~(Share the graph live on the web, to your account, and print where to see it.

It sends the event log to the Kestrune site (@SITE_URL@,
or --url), prints the address of your live share straight away (the site's
/watch), then sends each new event as it's recorded, until you stop it with
Ctrl+C. Open it anywhere you're logged in, including on a phone: it's the same
viewer as `kestrune view`, timeline and all.

What's shared: every session on the machine kestrune runs on, or just one
with --session (`--session current` for the one this runs in). Kestrune
records task names and agent descriptions, not prompts or tool output (unless
you've set KESTRUNE_CAPTURE_BODIES=1). The site stores it encrypted.

Logging in:
The first time, it opens your browser at the site's login page: log in with
Google, or an email and password (or create an account), and kestrune is told
when you're done. Its login is kept in ~/.kestrune/account.json, readable
only by you, for next time. `--logout` ends it (on the site too), and you can
log a computer out from the site's account page. If it can't open a browser, it
prints the address to open yourself.

On a machine where you can't log in in a browser (a cloud instance, say), make
an API token on your account page instead, and give it as KESTRUNE_TOKEN:
`KESTRUNE_TOKEN=@TOKEN_PREFIX@… kestrune watch-remote`. The site's asked whose it
is, and it's kept as that machine's login, so `--autostart` works with it too.
Revoke it on your account page when you're done with it.

Who can see it:
Only you, logged in to the site: /watch shows your latest live share. Nobody
else can open it. Your login is only sent over HTTPS, or to your own machine.

Who can change it:
Only you. The site gives the share a key when it's made, and every update must
carry it. It's kept in ~/.kestrune/shares/, readable only by you, so the next
run can carry on.

It checks for new events once a second, and sends them at most every 5 seconds,
together. If the connection drops, new events are kept and sent when it's back.
If the site refuses them outright, it stops and says why. The site deletes a
share that has had no new events for a week: sharing it then stops.

Running it again:
The next run for the same site, account and sessions carries on with the same
share. What the site already has isn't sent again: it starts again from one
summary of the log as it is now, and deletes what came before. --new starts a
new share instead, as does logging in as someone else, and a share the site has
deleted. If it's being shared now, by another run, it's left to that run.

Sharing whenever you log in:
--autostart has it start by itself whenever you log in to this computer, and
share every session, so you never have to run it. On macOS it's a launchd agent
(~/Library/LaunchAgents/com.brelloc.kestrune.watch-remote.plist; what it says
goes to watch-remote.log in ~/.kestrune); on Linux, a systemd user service
(kestrune-watch-remote.service;
`journalctl --user -u kestrune-watch-remote` shows what it says); on Windows,
one of your Startup apps (KestruneWatchRemote, in the registry's Run key; what
it says goes to watch-remote.log in %USERPROFILE%\.kestrune), which starts it
without a window. If it fails (the network isn't up yet, say), it's started
again a minute later. It never opens a browser: if you have to log in again, it
stops and says so, until you do. Setting it up logs you in first, if you aren't.
`kestrune install claude-code` offers to set it up too. --no-autostart stops
it and removes it.)~";

// The last example uses the `--url=` form with an equals sign, while other options in these texts
// are shown with a space before their value.
inline constexpr std::string_view watch_remote_examples = R"~(Examples:
  kestrune watch-remote
      Share every session, live, to your account (logging in the first time).
      The first line printed is where to see it.

  kestrune watch-remote --session current
      Share just the session this runs in.

  kestrune watch-remote --new
      Start a new share of every session, rather than carry on with the last
      one.

  kestrune watch-remote --logout
      Log out on this computer.

  kestrune watch-remote --autostart
      Share every session whenever you log in to this computer, from now on.

  kestrune watch-remote --url=http://localhost:3000
      Share to a copy of the site you're running yourself.)~";

// The about line for diagnostics, without a full stop like the other subcommand lines.
inline constexpr std::string_view diagnostics_about =
    R"~(Check what recording and sharing need, here, and say how to fix what's wrong)~";

// It states that a problem gives exit status 1. That is separate from the 2 that parse.hpp's Exit
// uses for usage errors, so a script can tell a failed check from a bad command line. The ✗ is a
// non-ASCII character.
inline constexpr std::string_view diagnostics_long_about = R"~(Checks everything Kestrune needs where it's run, on your computer or in a
coding agent's cloud (Claude Code's, Codex's or Cursor's), and prints a report:
each agent's hooks (and whether the agent can read them), the data folder and
what's been recorded, the site, the login sharing uses, whether `watch-remote`
is sharing, and whether there's a newer release. In a cloud, it also checks the
project's committed hooks and shows the end of kestrune's own logs there.

Each problem comes with what to do about it, and a link to it on the site's
troubleshooting page. Nothing secret is printed: a token is only said to be set
or not, and one in a log is hidden. It exits with 1 if there's a problem (a ✗),
so a script can tell.

In a cloud, `watch-remote` sends this report to your account when it starts and
when it stops: a cloud that's broken then says so at /watch, where you can
dismiss it.)~";

// The last example calls the program by a path in the home folder rather than by its bare name,
// for a cloud machine where it may not be on PATH.
inline constexpr std::string_view diagnostics_examples = R"~(Examples:
  kestrune diagnostics
      Check everything, here, and say what's wrong.

  kestrune diagnostics --json
      The same, as JSON.

  ~/.local/bin/kestrune diagnostics --report
      In a cloud agent's machine: check, and send the report to your account.)~";

// The about line for run, without a full stop like the other subcommand lines.
inline constexpr std::string_view run_about =
    R"~(Run any command as part of the graph, linked to whatever started it)~";

// The `--` it tells users about keeps the wrapped command's own options from being read as run's.
// The two variable names, KESTRUNE_PARENT and TRACEPARENT, are fixed text here.
inline constexpr std::string_view run_long_about = R"~(Runs a command and puts it in the graph as a node of its own: working while it
runs, then completed, or failed with its exit code. Its input and output pass
straight through, and `run` exits with its exit code.

Use it for agents without hooks (`kestrune run -- aider`), or for a script
that starts several agents, which then appear under it.

How it links:
  - Started from an agent's shell (or anywhere `KESTRUNE_PARENT` is set), it
    goes under that session.
  - The command gets `KESTRUNE_PARENT` and `TRACEPARENT` for the new node, so
    agents it starts that have Kestrune's hooks go under it.
  - When a Claude Code, Codex or Cursor session runs it in its shell, the
    session waits on it, as on any agent it starts.

Put the command after `--`, so its own options aren't read as `run`'s.)~";

// Every example puts `--` before the wrapped command, following the rule set out at the end of
// run_long_about.
inline constexpr std::string_view run_examples = R"~(Examples:
  kestrune run -- aider --yes
      Aider has no hooks: this shows it in the graph while it runs.

  kestrune run --name nightly -- ./start-workers.sh
      Group the sessions a script starts under one node called nightly.

  kestrune run -- claude -p "update the changelog"
      A headless Claude Code session, under a node that records how it exited.)~";

}  // namespace cli::texts
