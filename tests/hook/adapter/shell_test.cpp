/*
 * Tests the shell-line reader in adapter::shell. commands_in splits a line into simple commands
 * and marks each one that runs in the background. program_name, name_in, is_assignment and
 * skip_wrappers normalize the words of one command, and agent_launch combines all of these to
 * decide whether a line starts an agent. The table tests pass each result through render, so each
 * expected value is a short string. Two further tests compare the arithmetic look-ahead of
 * commands_in with is_arithmetic on random text and at the 1,024-character budget, and a timing
 * test bounds CPU time on hostile lines of about 1 MB.
 */
#include "core/agents.hpp"
#include "hook/adapter/shell.hpp"
#include "hook/adapter/shell_internal.hpp"
#include "support/sanitizers.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace shell = adapter::shell;

// Renders listed commands as "[a b] [&c]": "&" marks background, (empty) an
// empty word.
std::string render(const std::vector<shell::SimpleCommand>& commands) {
  std::string out;
  for (const auto& command : commands) {
    // The separator goes only between commands, so a line with no commands renders as "", which
    // the comment-only case expects.
    if (!out.empty()) out += ' ';
    out += command.background ? "[&" : "[";
    for (size_t k = 0; k < command.words.size(); ++k) {
      if (k > 0) out += ' ';
      // An empty word usually marks where a substitution was lifted out, so it must stay visible:
      // "a $(b) d" renders as "[b] [a (empty) d]".
      out += command.words[k].empty() ? "(empty)" : command.words[k];
    }
    out += ']';
  }
  return out;
}

// One row of a table: an input line and the render of the commands_in result expected for it.
struct LineCase {
  const char* line;
  const char* expected;
};

void expect_lines(const std::vector<LineCase>& cases) {
  // EXPECT rather than ASSERT, so every row is checked, and the input line is streamed into the
  // message so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(render(shell::commands_in(c.line)), c.expected) << c.line;
}

// A trailing "&" backgrounds the whole and-or list back to the last ";". In the first row, "b | c
// && d || e &" marks b, c, d and e, while a and f stay unmarked. A plain "wait" at the same level
// clears the marks of earlier commands, so "a & wait" renders a as "[a]".
TEST(ShellCommands, ListsAndBackgroundMarks) {
  expect_lines({
      {"a; b | c && d || e & f", "[a] [&b] [&c] [&d] [&e] [f]"},
      {"a & wait", "[a] [wait]"},
      {"a & b; wait", "[a] [b] [wait]"},
      {"a & if x; then wait; fi", "[a] [if x] [then wait] [fi]"},
      {"a & nohup wait", "[a] [nohup wait]"},
      // A wait that does not reclaim: -n, a pipeline stage, in the background,
      // inside a function body, or at another nesting level.
      {"a & wait -n", "[&a] [wait -n]"},
      {"a & wait | x", "[&a] [wait] [x]"},
      {"a & x | wait", "[&a] [x] [wait]"},
      {"a & wait &", "[&a] [&wait]"},
      {"a & f() { wait; }", "[&a] [{ wait] [}]"},
      {"a & function f() { wait; }", "[&a] [function f { wait] [}]"},
      {"a & function f () { wait; }", "[&a] [function f { wait] [}]"},
      {"a & f() (b); { wait; }", "[a] [b] [{ wait] [}]"},
      {"(a &); wait", "[&a] [wait]"},
      {"a & (wait)", "[&a] [wait]"},
      {"a & wait && b &", "[&a] [&wait] [&b]"},
      {"a & x | y && wait", "[a] [x] [y] [wait]"},
      // The alternatives of a case pattern are no pipeline: the wait reclaims.
      {"a & case x in y|z) wait;; esac", "[a] [case x in] [wait] [esac]"},
      {"x | y |& z || w", "[x] [y] [z] [w]"},
      {"a ;& b ;;& c", "[a] [b] [c]"},
      {"a\r\nb", "[a] [b]"},
      {"a) b", "[a] [b]"},
      // An "&" after a compound command puts everything inside in the background.
      {"x; { a; b; } & c", "[x] [&{ a] [&b] [&}] [c]"},
      {"x; if a; then b; fi & c", "[x] [&if a] [&then b] [&fi] [c]"},
      {"x; while a; do b; done & c", "[x] [&while a] [&do b] [&done] [c]"},
      {"x; for i in a; do b; done & c", "[x] [&for i in a] [&do b] [&done] [c]"},
      {"x; case y in a) b;; esac & c", "[x] [&case y in] [&b] [&esac] [c]"},
      // Redirections keep their "&".
      {"env X=1 nohup claude > log 2>&1 &", "[&env X=1 nohup claude > log 2>&1]"},
      {"a &>log b >&2 <&0 &>>x", "[a &>log b >&2 <&0 &>>x]"},
  });
}

// Quotes are removed and their contents kept as one word. Backslash-newline, with or without "\r",
// joins the two lines. An unterminated quote runs to the end of the line. "#" starts a comment
// only at the start of a word. Inside backquotes a comment ends at the closing backquote, so "a `b
// # c` d" still yields the outer command. In the last row the non-ASCII bytes and the vertical tab
// stay inside one word.
TEST(ShellCommands, QuotesEscapesAndComments) {
  expect_lines({
      {R"~(a "b c" 'd e' "")~", "[a b c d e (empty)]"},
      {R"~("b\x" 'b\n')~", "[bx b\\n]"},
      {R"~($'it\'s' "$'x'")~", "[it's $'x']"},
      {"a\\\nb", "[ab]"},
      {"a\\\r\nb", "[ab]"},
      {"a \\", "[a]"},
      {"\"a\\\nb\"", "[ab]"},
      {R"~(a\ b\;c)~", "[a b;c]"},
      {"'unterminated ; x", "[unterminated ; x]"},
      {"# only a comment", ""},
      {"a#b # c\nd", "[a#b] [d]"},
      {"a `b # c` d", "[b] [a (empty) d]"},
      {R"~(echo $$ $x $ $"x y")~", "[echo $$ $x $ $x y]"},
      {R"~(a "x ; | & ( ) # y")~", "[a x ; | & ( ) # y]"},
      {"a \xC2\xA0" "b\vc", "[a \xC2\xA0" "b\vc]"},
  });
}

// A substitution is listed before the command that holds it, innermost first, and leaves an empty
// word behind: "a $(b $(c d) e) f" gives "[c d] [b (empty) e] [a (empty) f]". Expansions and
// arithmetic are copied verbatim unless they contain a substitution. "$((b) c" fails as arithmetic
// and is read as a command substitution. "for ((" with a space stays arithmetic, while "for(("
// splits its contents into commands. Array contents after "x=" or "x+=" are dropped.
TEST(ShellCommands, SubstitutionsAndExpansions) {
  expect_lines({
      {R"~(a "$(b c)" d)~", "[b c] [a (empty) d]"},
      {"a $(b $(c d) e) f", "[c d] [b (empty) e] [a (empty) f]"},
      {"a `b c` d", "[b c] [a (empty) d]"},
      {"a x$(b)y d", "[b] [a xy d]"},
      {R"~(a `b \`c\`` d)~", "[b `c`] [a (empty) d]"},
      {"a ${x:-b c} d", "[a ${x:-b c} d]"},
      {"a ${x:-$(b)} c", "[b] [a ${x:-} c]"},
      {"a ${x:-'p q';r} c", "[a ${x:-p q;r} c]"},
      {"a $((1+2)) b", "[a $((1+2)) b]"},
      {"a $(( (1+2) * 3 )) b", "[a $(( (1+2) * 3 )) b]"},
      {"a $(( $(b) + 1 )) c", "[b] [(empty) + 1] [a (empty) c]"},
      {"a $((b) c", "[b] [c] [a (empty)]"},
      {"a $[1 + 2] b", "[a $[1 + 2] b]"},
      {"((i++)) && a", "[((i++))] [a]"},
      {"for ((i=0;i<3;i++)); do a; done", "[for ((i=0;i<3;i++))] [do a] [done]"},
      {"for((i=0;i<3;i++)); do a; done", "[i=0] [i<3] [i++] [for] [do a] [done]"},
      {"x=(a b) c", "[x= c]"},
      {"x+=(a $(b)) c", "[b] [x+= c]"},
      {"x (a b) c", "[a b] [x c]"},
      {"(a; b) | c", "[a] [b] [c]"},
      {"unclosed $(a b", "[a b] [unclosed (empty)]"},
  });
}

// Here-document bodies are skipped, so their substitutions are not listed. The delimiter must
// match a whole line. A tab-indented delimiter closes only after "<<-", and a trailing "\r" is
// tolerated but a trailing space is not, so in those rows the rest of the line is swallowed. Two
// here-documents opened on one line are read in order. A "<<<" here-string renders as "<" followed
// by its word. "f()" names are dropped, while "function f" keeps its words. Case patterns never
// become commands.
TEST(ShellCommands, HereDocumentsFunctionsAndCase) {
  expect_lines({
      {"cat <<EOF\n$(b)\nEOF\nc", "[cat] [c]"},
      {"cat <<'E F'\nb\nE F\nc", "[cat] [c]"},
      {"cat <<-EOF\n$(b)\n\tEOF\nc", "[cat] [c]"},
      {"cat <<EOF\n$(b)\n\tEOF\nc", "[cat]"},
      {"cat <<EOF\nb\nEOF\r\r\nc", "[cat] [c]"},
      {"cat <<EOF\nb\nEOF \nc", "[cat]"},
      {"a <<A <<-B; d\nA\n\tB\nc", "[a] [d] [c]"},
      {"a <<\nx\n\nc", "[a] [c]"},
      {"a <<$(b)\nx\n\nc", "[b] [a] [c]"},
      {"a <<< \"x y\" b", "[a < x y b]"},
      {"f() { a; }", "[{ a] [}]"},
      {"f () { a; }", "[{ a] [}]"},
      {"x f() { a; }", "[x f { a] [}]"},
      {"function f { a; }", "[function f { a] [}]"},
      {"case x in a) b;; (c) d;; esac", "[case x in] [b] [d] [esac]"},
      // The alternatives of a pattern are no pipeline of commands.
      {"case $x in claude|codex) a;; esac", "[case $x in] [a] [esac]"},
      {"case x in\n a)\n b\n ;;\nesac", "[case x in] [b] [esac]"},
  });
}

TEST(ShellCommands, MalformedInputNeverFails) {
  // Each of these fragments, cut off at a point where a construct is still open, must come back
  // without a fatal failure.
  for (const char* line : {"", ")", "))))", "(((", "$(", "`", "${", "$[", "'", "\"", "\\", "<<",
                           "<<-", "case", "case x in", "esac", "}", "done", "fi", "&", "&&", "|",
                           ";;", "$'", "$((", "a=(", "((", "f()", "function"}) {
    EXPECT_NO_FATAL_FAILURE(shell::commands_in(line)) << line;
  }
  // Unmatched ")" characters act as command separators rather than being dropped or nesting
  // anything.
  EXPECT_EQ(render(shell::commands_in("a ) b ) c")), "[a] [b] [c]");
}

// program_name drops the directory, whether "/" or "\" is used, and one final ".exe", ".cmd" or
// ".bat" suffix in any case. The stem keeps its case. "a.exe.sh" is unchanged because the suffix
// must be last, and ".exe" leaves an empty name.
TEST(ShellWords, ProgramNameAndMatching) {
  EXPECT_EQ(shell::program_name("C:\\Tools\\Claude.EXE"), "Claude");
  EXPECT_EQ(shell::program_name("/usr/local/bin/claude"), "claude");
  EXPECT_EQ(shell::program_name("claude.cmd"), "claude");
  EXPECT_EQ(shell::program_name("run.Bat"), "run");
  EXPECT_EQ(shell::program_name(".exe"), "");
  EXPECT_EQ(shell::program_name("dir/"), "");
  EXPECT_EQ(shell::program_name("a.exe.sh"), "a.exe.sh");

  const std::span<const std::string_view> agents(agents::programs);
  // name_in returns the list's spelling. An upper-case name matches only when it carried a suffix
  // such as ".EXE"; without one, as in "CLAUDE" or "/usr/local/bin/Claude", the match is exact and
  // fails.
  EXPECT_EQ(shell::name_in("CLAUDE.exe", agents), "claude");
  EXPECT_EQ(shell::name_in("C:/x/Claude.EXE", agents), "claude");
  EXPECT_EQ(shell::name_in("CLAUDE", agents), std::nullopt);
  EXPECT_EQ(shell::name_in("/usr/local/bin/Claude", agents), std::nullopt);
  EXPECT_EQ(shell::name_in("cursor-agent", agents), "cursor-agent");
}

TEST(ShellWords, Assignments) {
  // An assignment is a name of letters, digits and "_" that does not start with a digit, followed
  // by "=". "+=" does not qualify.
  for (const char* yes : {"_a1=2", "X=", "a=b=c"}) EXPECT_TRUE(shell::is_assignment(yes)) << yes;
  for (const char* no : {"X+=1", "1a=2", "=2", "a-b=1", "abc"}) {
    EXPECT_FALSE(shell::is_assignment(no)) << no;
  }
  // is_array_start accepts a valid name ending in "=" or "+=" with nothing after it, which is the
  // point where a following "(" opens an array.
  EXPECT_TRUE(shell::is_array_start("x="));
  EXPECT_TRUE(shell::is_array_start("x+="));
  EXPECT_FALSE(shell::is_array_start("x=1"));
  EXPECT_FALSE(shell::is_array_start("1="));
}

// skip_wrappers removes leading wrappers, their options and option arguments, assignments and
// keywords, and returns the words from the real program on. Options follow getopt clustering: in
// "sudo -ui bob", the "i" is the argument of -u, so "bob" is the program, and "caffeinate -ti 5"
// keeps "5" the same way. In "-Eu bob", -u takes the next word instead. "command -v" only queries,
// so nothing is left. An empty word or "X+=1" stops the skipping.
TEST(ShellWords, SkipWrappers) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> rest;
  };
  const std::vector<Case> cases = {
      {{"sudo", "-ui", "bob", "claude"}, {"bob", "claude"}},
      {{"sudo", "-u", "bob", "claude"}, {"claude"}},
      {{"sudo", "-Eu", "bob", "claude"}, {"claude"}},
      {{"caffeinate", "-ti", "5", "claude"}, {"5", "claude"}},
      {{"command", "-v", "claude"}, {}},
      {{"command", "-pV", "claude"}, {}},
      {{"command", "claude"}, {"claude"}},
      {{"X+=1", "claude"}, {"X+=1", "claude"}},
      {{"env", "X=1", "nohup", "claude"}, {"claude"}},
      {{"env", "-i", "-u", "HOME", "--", "claude", "-p"}, {"claude", "-p"}},
      {{"timeout", "60", "codex", "exec", "x"}, {"codex", "exec", "x"}},
      {{"timeout", "-k", "5", "--foreground", "60", "codex"}, {"codex"}},
      {{"npx", "claude"}, {"claude"}},
      {{"/usr/bin/env", "claude"}, {"claude"}},
      {{"ENV.EXE", "claude"}, {"claude"}},
      {{"!", "{", "if", "nice", "-n", "5", "time", "-f", "%e", "claude"}, {"claude"}},
      {{"function", "f", "claude"}, {"claude"}},
      {{"xargs", "-0", "-n1", "claude"}, {"claude"}},
      {{"parallel", "--load", "80%", "claude"}, {"claude"}},
      {{"nohup", "", "claude"}, {"", "claude"}},
      {{"env", "X=1"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::skip_wrappers(c.words), c.rest) << testing::PrintToString(c.words);
  }
}

// A launch is found only when the agent name comes right after the wrappers. Help and version
// flags always block it. Management subcommands block it only as the first argument, so "claude
// --model opus mcp" still launches. Substitutions are searched, and the first launch in
// commands_in order wins, which is why "x $(codex) ; claude" reports codex. "bash -c" strings,
// here-document bodies and case patterns are not searched. The third Launch flag is set only in
// the "kestrune run --" form, where any program after "--" counts; "kestrune run claude" without
// "--" does not.
TEST(ShellLaunch, FindsAgentLaunches) {
  struct Case {
    const char* command;
    std::optional<shell::Launch> launch;
  };
  using L = shell::Launch;
  const std::vector<Case> cases = {
      {"claude", L{"claude", false, false}},
      {"claude -p hi", L{"claude", false, false}},
      {"claude --model opus mcp", L{"claude", false, false}},
      {"claude --help", std::nullopt},
      {"claude -h", std::nullopt},
      {"claude --version", std::nullopt},
      {"claude mcp list", std::nullopt},
      {"claude -- mcp", std::nullopt},
      {"/usr/local/bin/claude -p x", L{"claude", false, false}},
      {"C:/x/Claude.EXE", L{"claude", false, false}},
      {"claude.cmd", L{"claude", false, false}},
      {"/usr/local/bin/Claude", std::nullopt},
      {"codex exec 'fix it'", L{"codex", false, false}},
      {"codex login", std::nullopt},
      {"gemini extensions list", std::nullopt},
      {"copilot init", std::nullopt},
      {"copilot -x init", L{"copilot", false, false}},
      {"copilot x init", L{"copilot", false, false}},
      {"goose", std::nullopt},
      {"goose run", L{"goose", false, false}},
      {"goose review", L{"goose", false, false}},
      {"goose session", L{"goose", false, false}},
      {"goose --x session list", L{"goose", false, false}},
      {"goose session list", std::nullopt},
      {"goose info", std::nullopt},
      {"aider --yes", L{"aider", false, false}},
      {"env X=1 nohup claude > log 2>&1 &", L{"claude", true, false}},
      {"claude & wait", L{"claude", false, false}},
      {"sudo -ui bob claude", std::nullopt},
      {"sudo -u bob claude", L{"claude", false, false}},
      {"caffeinate -ti 5 claude", std::nullopt},
      {"X+=1 claude", std::nullopt},
      {"command -v claude", std::nullopt},
      {"command claude", L{"claude", false, false}},
      {"npx claude", L{"claude", false, false}},
      {"timeout 60 codex exec x", L{"codex", false, false}},
      {"timeout 5 claude -p x", L{"claude", false, false}},
      {"bash -c 'claude -p hi'", std::nullopt},
      {"echo \"$(claude -p hi)\"", L{"claude", false, false}},
      {"x $(codex) ; claude", L{"codex", false, false}},
      {"cat <<EOF\nclaude\nEOF", std::nullopt},
      {"case $x in claude|codex) echo;; esac", std::nullopt},
      {"kestrune run -- claude -p", L{"claude", false, true}},
      {"kestrune run --name x -- ls -la &", L{"ls", true, true}},
      {"kestrune run -- env X=1 /opt/My.Tool.exe", L{"My.Tool", false, true}},
      {"kestrune run claude", std::nullopt},
      {"kestrune view -- claude", std::nullopt},
      {"kestrune run -- command -v x", std::nullopt},
      {"ls; claude -p x &", L{"claude", true, false}},
  };
  for (const auto& c : cases) {
    // No extra names are passed here, so only the shared agent list applies.
    EXPECT_EQ(shell::agent_launch(c.command, {}), c.launch) << c.command;
  }
}

TEST(ShellLaunch, ExtraCommands) {
  // Names are split on commas, trimmed of white space, and blank entries are dropped; a missing
  // setting gives an empty list.
  EXPECT_EQ(shell::extra_commands(" a , b,, c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(shell::extra_commands("\tMyBot\n"), (std::vector<std::string>{"MyBot"}));
  // No-break and ideographic spaces are white space too, inside a name they stay.
  EXPECT_EQ(shell::extra_commands("\u00A0my\u00A0bot\u3000,\u3000"),
            (std::vector<std::string>{"my\u00A0bot"}));
  EXPECT_TRUE(shell::extra_commands(std::nullopt).empty());
  EXPECT_TRUE(shell::extra_commands(" , ,").empty());

  const auto extra = shell::extra_commands("mybot, other");
  // Extra names follow the same matching as name_in: "MYBOT.EXE" matches through its suffix, while
  // a bare "MyBot" must match exactly and fails.
  EXPECT_EQ(shell::agent_launch("MYBOT.EXE --go", extra), (shell::Launch{"mybot", false, false}));
  EXPECT_EQ(shell::agent_launch("MyBot", extra), std::nullopt);
  EXPECT_EQ(shell::agent_launch("other &", extra), (shell::Launch{"other", true, false}));
  // Help queries are never launches; management lists apply to known agents only.
  EXPECT_EQ(shell::agent_launch("mybot --help", extra), std::nullopt);
  EXPECT_EQ(shell::agent_launch("mybot mcp", extra), (shell::Launch{"mybot", false, false}));
}

// The tokenizer answers the arithmetic look-ahead from a table built in one
// pass; it must agree with the plain bounded scan everywhere.
TEST(ShellArithmetic, TokenizerAgreesWithTheScan) {
  // A fixed seed makes every run test the same 20,000 texts.
  std::mt19937 random(12345);
  // Parentheses appear twice and three times so that both balanced and unbalanced spans are
  // common. The backquote, "$" and the multibyte unit exercise substitutions and character
  // counting.
  const std::string alphabet[] = {"(", "(", ")", ")", ")", "`", "$", "x", "\xC3\xA9"};
  int arithmetic = 0, other = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 24);
    for (int k = 0; k < length; ++k) text += alphabet[random() % std::size(alphabet)];
    // Without "$((" in the text, only the leading one can put "$((" in the word.
    if (text.find("$((") != std::string::npos) continue;
    // The command of the top level is the one that starts with y.
    const auto commands = shell::commands_in("y $((" + text);
    const auto holder = std::find_if(commands.begin(), commands.end(),
                                     [](const auto& c) { return c.words[0] == "y"; });
    ASSERT_NE(holder, commands.end()) << text;
    // The word after y starts with "$((" only when commands_in kept it verbatim as arithmetic;
    // otherwise it was read as a substitution and replaced by an empty word.
    const bool copied = holder->words.size() > 1 && holder->words[1].starts_with("$((");
    EXPECT_EQ(copied, shell::is_arithmetic(text)) << text;
    ++(copied ? arithmetic : other);
  }
  // Both outcomes must occur often, so the agreement check covers both branches of the look-ahead.
  EXPECT_GT(arithmetic, 1000);
  EXPECT_GT(other, 1000);
}

TEST(ShellArithmetic, BudgetCountsCharacters) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += s;
    return out;
  };
  // is_arithmetic receives the text after "$((" and needs an adjacent "))" at depth zero. "1+2) )"
  // fails because of the space, and in "(1))+2))" the ")" after "(1)" is followed by "+", which
  // ends the test as false.
  EXPECT_TRUE(shell::is_arithmetic("1+2))"));
  EXPECT_FALSE(shell::is_arithmetic("1+2) )"));
  EXPECT_FALSE(shell::is_arithmetic("$(b)))"));
  EXPECT_FALSE(shell::is_arithmetic("`b`))"));
  EXPECT_TRUE(shell::is_arithmetic("(1)+2))"));
  EXPECT_FALSE(shell::is_arithmetic("(1))+2))"));
  // The closing ")" must be among the first 1,024 characters.
  for (const std::string unit : {"x", "\xC3\xA9"}) {
    // The budget is counted in characters, not bytes: 1,023 multibyte units plus the closing ")"
    // still fit within 1,024.
    EXPECT_TRUE(shell::is_arithmetic(repeat(unit, 1023) + "))"));
    EXPECT_FALSE(shell::is_arithmetic(repeat(unit, 1024) + "))"));
    EXPECT_EQ(render(shell::commands_in("a $((" + repeat(unit, 1023) + "))")),
              "[a $((" + repeat(unit, 1023) + "))]");
    EXPECT_EQ(render(shell::commands_in("((" + repeat(unit, 1023) + "))")),
              "[((" + repeat(unit, 1023) + "))]");
    // Past the budget, a leading "((" is not arithmetic, so the parentheses are read as nested
    // groups and only the inner word remains.
    EXPECT_EQ(render(shell::commands_in("((" + repeat(unit, 1024) + "))")),
              "[" + repeat(unit, 1024) + "]");
  }
}

// Hostile lines of about 1 MB: each must be read in linear time (a fraction
// of a second of CPU; a quadratic reading would take minutes) and without
// deep recursion. CPU time, not wall time, so that a busy machine can't fail it.
TEST(ShellCommands, LargeHostileInputsStayLinear) {
  // The bound is on CPU time, which sanitizer instrumentation multiplies, so the test is skipped
  // there.
  SKIP_UNDER_SANITIZERS("it bounds the time our code takes, which the sanitizers multiply");
  const size_t size = 1 << 20;
  auto repeat = [&](const std::string& unit, const std::string& tail = "") {
    std::string out;
    out.reserve(size + tail.size());
    while (out.size() + unit.size() <= size) out += unit;
    return out + tail;
  };
  const std::vector<std::pair<const char*, std::string>> inputs = {
      {"nested $(", repeat("$(")},
      {"nested (", repeat("(")},
      {"nested ((", repeat("((", "x")},
      {"nested $((", repeat("$((")},
      {"nested $(( closed", repeat("$((", std::string(size / 3, ')'))},
      {"nested ( closed", repeat("(", std::string(size, ')'))},
      {"nested arrays", repeat("x=(")},
      {"nested ${", repeat("${")},
      {"backquotes", repeat("`a ")},
      {"subshells after a long word", std::string(size / 2, 'a') + repeat("()").substr(size / 2)},
      {"array starts after a long name", std::string(size / 2, 'a') + "=" + repeat("(b)").substr(size / 2)},
      {"long here-document", "cat <<EOF\n" + repeat("line $(x)\n")},
      {"many here-documents", repeat("<<a ", "\n" + repeat("b\n"))},
      {"many commands", repeat("a;")},
      {"many background lists", repeat("a & ", "wait")},
      {"open braces", repeat("{ ")},
      {"case statements", repeat("case x in a) ")},
      {"functions", repeat("f() ")},
      {"long word", repeat("a")},
      {"unterminated quote", "'" + repeat("a")},
      {"continuations", repeat("\\\n")},
      {"comments", repeat("#a\n")},
      {"long wrapper chain", repeat("env -u X nohup ", "claude")},
  };
  auto cpu_now = [] {
    timespec ts{};
    // Per-thread CPU time, so time spent by other threads or processes is not counted.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  for (const auto& [name, line] : inputs) {
    const auto start = cpu_now();
    // agent_launch runs commands_in and wrapper skipping together, so one call times the whole
    // path. Its result is not checked, only the time it takes.
    const auto launch = shell::agent_launch(line, {});
    const auto elapsed = cpu_now() - start;
    // Three seconds is far above linear cost for about 1 MB and far below what quadratic reading
    // of the same input would need.
    EXPECT_LT(elapsed, std::chrono::seconds(3)) << name;
  }
}

}  // namespace
