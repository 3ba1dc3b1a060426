/*
 * Cuts a stack text into lines and turns them into frames, and checks that an event has its
 * required members. The lines are views into the caller's text, so that text must stay alive
 * during the parse; the frames hold copies and may outlive it. ParseStacktrace walks the lines by
 * index, trying the one-line form first and falling back to a pair of lines. Text that fits
 * neither form is left out without an error.
 */
#include "plugins/inventory_agent/sentry/event.h"

#include <cctype>
#include <charconv>
#include <optional>

namespace inventory_agent::sentry {
namespace {

constexpr std::string_view kCreatedBy = "created by ";
// Shorter lines are never thread headers.
constexpr size_t kMinHeaderBytes = 10;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The length test comes first because it keeps the index behind the six-letter word in range. The
// space then tells "thread main" from a symbol such as "threadpool::Run".
bool IsHeader(std::string_view line) {
  return line.size() >= kMinHeaderBytes && line.substr(0, kStackHeaderWord.size()) == kStackHeaderWord &&
         line[kStackHeaderWord.size()] == ' ';
}

// '#N rest' of the core's capture: the rest, or nothing for another form.
std::optional<std::string_view> CoreFrameBody(std::string_view line) {
  if (line.size() < 3 || line[0] != '#' || !std::isdigit(static_cast<unsigned char>(line[1])))
    return std::nullopt;
  size_t i = 1;
  while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
  if (i >= line.size() || line[i] != ' ') return std::nullopt;
  return Trim(line.substr(i + 1));
}

// 'symbol (module+0xoff)'.
std::optional<StackFrame> ParseCoreFrame(std::string_view body) {
  StackFrame f;
  // The last " (" is searched for, so the symbol keeps its own parentheses.
  size_t open = body.rfind(" (");
  if (open != std::string_view::npos && body.back() == ')') {
    // The three bytes taken off are " (" and ")": in "f (m+0x1)" open is 1 and the size 9, which
    // leaves the five bytes "m+0x1".
    std::string_view where = body.substr(open + 2, body.size() - open - 3);
    size_t plus = where.rfind('+');
    f.File = std::string(where.substr(0, plus));
    if (plus != std::string_view::npos) f.Offset = std::string(where.substr(plus));
    body = Trim(body.substr(0, open));
  }
  f.Function = std::string(body);
  if (f.Function.empty() && f.File.empty()) return std::nullopt;
  return f;
}

// 'file:line[ offset]'.
std::optional<StackFrame> ParseFileLine(std::string_view loc) {
  size_t space = loc.find(' ');
  std::string_view fileLine = loc.substr(0, space);
  size_t colon = fileLine.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view digits = fileLine.substr(colon + 1);
  int64_t line = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), line);
  // The end test refuses trailing text, as in "42abc", and ec refuses a number too large for
  // int64_t.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || line <= 0)
    return std::nullopt;
  StackFrame f;
  f.File = std::string(fileLine.substr(0, colon));
  f.Line = line;
  if (space != std::string_view::npos) f.Offset = std::string(Trim(loc.substr(space + 1)));
  return f;
}

}  // namespace

// Reports the first missing member and stops there.
base::Error Event::Validate() const {
  if (AgentID.empty()) return base::Error::New("agent_id is required");
  if (EventType.empty()) return base::Error::New("event_type is required");
  if (Timestamp.IsZero()) return base::Error::New("timestamp is required");
  return {};
}

std::vector<StackFrame> ParseStacktrace(std::string_view text) {
  std::vector<StackFrame> frames;
  std::vector<std::string_view> lines = Lines(text);
  for (size_t i = 0; i < lines.size();) {
    std::string_view line = Trim(lines[i]);
    if (line.empty() || IsHeader(line)) {
      ++i;
      continue;
    }
    if (auto body = CoreFrameBody(line)) {
      if (auto f = ParseCoreFrame(*body)) frames.push_back(std::move(*f));
      ++i;
      continue;
    }
    // A function line at the very end has no location line to pair with, so the parse is over.
    if (i + 1 >= lines.size()) break;
    std::string_view function = line;
    if (function.substr(0, kCreatedBy.size()) == kCreatedBy) function.remove_prefix(kCreatedBy.size());
    std::optional<StackFrame> f = ParseFileLine(Trim(lines[i + 1]));
    // Both lines are passed before the result is looked at; otherwise a bad location line would be
    // read as the next function.
    i += 2;
    if (!f) continue;
    f->Function = std::string(function);
    frames.push_back(std::move(*f));
  }
  return frames;
}

}  // namespace inventory_agent::sentry
