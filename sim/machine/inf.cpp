/*
 * Turns the text of an INF file into sections of entries, each with an optional key and
 * comma-separated fields. load() reads the file whole and hands it to parse(), which joins
 * physical lines into logical ones, sorts them by section, reads [Strings] in one pass and expands
 * the other entries in a second. Quotes stay in the text until the splitting is done, because they
 * protect ';', '=' and ','. Section names and string keys are stored in upper case, and the
 * lookups fold their arguments the same way. The first error throws InfError, so no half-read file
 * is returned.
 */
#include "sim/machine/inf.h"

#include <fstream>
#include <sstream>

namespace qx::sim {

namespace {

struct RawLine {
  // The physical line where the entry begins, so an error in a continued entry is reported at its
  // start.
  int number;
  std::string text;  // comment removed, continuation lines joined
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Cuts the comment off one physical line; quotes protect ';'. An open quote at the
// end of the line is an error: INF strings do not span lines.
std::string stripComment(std::string_view line, const std::string& file, int number) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // A doubled quote flips the state twice and so leaves it unchanged: in "a "" ; b" the
    // semicolon is still protected.
    if (c == '"') quoted = !quoted;
    else if (c == ';' && !quoted) return std::string(line.substr(0, i));
    else if (c == '\0') throw InfError(file, number, "NUL character in the text");
  }
  if (quoted) throw InfError(file, number, "unterminated quoted string");
  return std::string(line);
}

std::vector<RawLine> splitLines(std::string_view text, const std::string& file) {
  std::vector<RawLine> out;
  std::string pending;
  int pendingStart = 0;
  int number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view physical = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    ++number;
    // trim() strips only blanks and tabs, so a carriage return left here would hide a trailing
    // backslash and make an empty line look filled.
    if (!physical.empty() && physical.back() == '\r') physical.remove_suffix(1);
    std::string body = trim(stripComment(physical, file, number));
    if (pending.empty()) pendingStart = number;
    // The comment is already gone, so a backslash may be followed by one. "a = b,\" and then "  c"
    // join to "a = b,c": the next line loses its indentation, while blanks before the backslash
    // stay.
    if (!body.empty() && body.back() == '\\') {
      body.pop_back();
      pending += body;
      continue;
    }
    pending += body;
    // Empty lines are dropped here, which lets parse() look at the first character of each line
    // without a check.
    if (!pending.empty()) out.push_back({pendingStart, std::move(pending)});
    pending.clear();
  }
  if (!pending.empty()) throw InfError(file, pendingStart, "line continuation at the end of the file");
  return out;
}

// Position of the first c outside quotes, or npos.
std::size_t findUnquoted(std::string_view s, char c) {
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') quoted = !quoted;
    else if (s[i] == c && !quoted) return i;
  }
  return std::string_view::npos;
}

// Removes the quotes of a field: "" inside quotes is one quote character.
std::string unquote(std::string_view field) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c == '"') {
      // Only inside quotes does a pair mean a quote character: "a""b" gives a"b, while "" alone
      // opens and closes an empty string.
      if (quoted && i + 1 < field.size() && field[i + 1] == '"') {
        out += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
    } else {
      out += c;
    }
  }
  return out;
}

// Returns at least one field: an empty value gives one empty field, and "a,,b" gives three with an
// empty one in the middle. The quotes are kept for the caller to remove.
std::vector<std::string> splitFields(std::string_view value) {
  std::vector<std::string> fields;
  for (;;) {
    std::size_t comma = findUnquoted(value, ',');
    fields.push_back(trim(value.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return fields;
}

bool isWin9xSignature(std::string_view s) {
  return equalsNoCase(s, "$CHICAGO$") || equalsNoCase(s, "$Windows 95$");
}

}  // namespace

InfError::InfError(const std::string& file, int line, const std::string& what)
    : std::runtime_error(file + ":" + std::to_string(line) + ": " + what), file_(file), line_(line) {}

bool equalsNoCase(std::string_view a, std::string_view b) { return upperAscii(a) == upperAscii(b); }

// Changes only a to z and does not ask the locale; other bytes, such as accented letters of a code
// page, compare exactly.
std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

InfFile InfFile::parse(std::string_view text, std::string name) {
  InfFile inf;
  inf.name_ = std::move(name);
  const std::string& file = inf.name_;

  // Entries as written, before string substitution.
  struct Entry {
    std::string section;
    RawLine line;
  };
  std::vector<Entry> entries;
  std::string current;
  for (RawLine& line : splitLines(text, file)) {
    if (line.text.front() == '[') {
      std::size_t close = line.text.find(']');
      if (close == std::string::npos) throw InfError(file, line.number, "section header without ']'");
      if (!trim(std::string_view(line.text).substr(close + 1)).empty())
        throw InfError(file, line.number, "text after the section header");
      current = upperAscii(trim(std::string_view(line.text).substr(1, close - 1)));
      if (current.empty()) throw InfError(file, line.number, "empty section name");
      // Creates the section even if no entry follows, so hasSection() finds it. A header that
      // appears again adds to the same section.
      inf.sections_[current];
      continue;
    }
    if (current.empty()) throw InfError(file, line.number, "entry outside any section");
    entries.push_back({current, std::move(line)});
  }

  // [Strings] first: its values are substituted everywhere else.
  for (const Entry& e : entries) {
    if (e.section != "STRINGS") continue;
    std::size_t eq = findUnquoted(e.line.text, '=');
    if (eq == std::string::npos) throw InfError(file, e.line.number, "string entry without '='");
    std::string key = upperAscii(trim(std::string_view(e.line.text).substr(0, eq)));
    if (key.empty()) throw InfError(file, e.line.number, "string entry without a key");
    if (inf.strings_.contains(key)) throw InfError(file, e.line.number, "string key defined twice: " + key);
    // Tokens are not expanded in the strings themselves: a '%' in a value stays as it is.
    inf.strings_[key] = unquote(trim(std::string_view(e.line.text).substr(eq + 1)));
  }

  // Removes the quotes of a field ("" inside quotes is one quote character) and
  // replaces %strkey% tokens; a substituted text is taken literally.
  auto expand = [&](std::string_view s, int number) {
    std::string out;
    bool quoted = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
          out += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        continue;
      }
      if (c != '%') {
        out += c;
        continue;
      }
      // Quotes do not protect '%': a token inside a quoted field is replaced too, and the search
      // for its end ignores quotes.
      std::size_t close = s.find('%', i + 1);
      if (close == std::string_view::npos) throw InfError(file, number, "unmatched '%'");
      std::string_view key = s.substr(i + 1, close - i - 1);
      // Two '%' in a row stand for one.
      if (key.empty()) {
        out += '%';
      } else {
        auto it = inf.strings_.find(upperAscii(key));
        if (it == inf.strings_.end())
          throw InfError(file, number, "string key not in [Strings]: " + std::string(key));
        out += it->second;
      }
      i = close;
    }
    return out;
  };

  for (const Entry& e : entries) {
    InfLine line;
    line.number = e.line.number;
    if (e.section == "STRINGS") {
      // Always found: the first pass has thrown for a string entry without '='.
      std::size_t eq = findUnquoted(e.line.text, '=');
      line.key = trim(std::string_view(e.line.text).substr(0, eq));
      // The whole value becomes one field, even if it holds commas outside quotes.
      line.fields.push_back(inf.strings_.at(upperAscii(*line.key)));
    } else {
      std::string_view text = e.line.text;
      std::size_t eq = findUnquoted(text, '=');
      if (eq != std::string_view::npos) {
        line.key = expand(trim(text.substr(0, eq)), line.number);
        text.remove_prefix(eq + 1);
      }
      // Split first and expand afterwards, so a comma that comes from a string stays inside its
      // field.
      for (const std::string& f : splitFields(text)) line.fields.push_back(expand(f, line.number));
    }
    inf.sections_[e.section].push_back(std::move(line));
  }

  auto signature = inf.value("Version", "Signature");
  if (!signature) throw InfError(file, 1, "no [Version] section with a Signature");
  if (!isWin9xSignature(*signature)) throw InfError(file, 1, "not a Windows 9x INF: signature " + *signature);
  return inf;
}

InfFile InfFile::load(const std::filesystem::path& path) {
  // Opened as binary so that the bytes arrive unchanged; splitLines() deals with the carriage
  // returns.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InfError(path.string(), 0, "cannot open the file");
  std::ostringstream text;
  text << in.rdbuf();
  return parse(text.str(), path.filename().string());
}

bool InfFile::hasSection(std::string_view section) const { return sections_.contains(upperAscii(section)); }

// The result is a view into this object and must not outlive it. It is empty for a missing section
// as for one without entries; hasSection() tells them apart.
std::span<const InfLine> InfFile::section(std::string_view section) const {
  auto it = sections_.find(upperAscii(section));
  if (it == sections_.end()) return {};
  return it->second;
}

// The first line with the key wins, and only its first field is returned: "K = a,b" gives a. "K ="
// gives an empty string, not nullopt.
std::optional<std::string> InfFile::value(std::string_view section, std::string_view key) const {
  for (const InfLine& line : this->section(section))
    if (line.key && equalsNoCase(*line.key, key) && !line.fields.empty()) return line.fields.front();
  return std::nullopt;
}

std::optional<std::string> InfFile::string(std::string_view key) const {
  auto it = strings_.find(upperAscii(key));
  if (it == strings_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qx::sim
