// The registry as a text file, so that a tool keeps its settings between runs:
//   [\Registry\Machine\SOFTWARE\Vendor]
//   "Name"=dword:00000001
//   @=sz:"default value, \"quoted\""
//   "List"=multi_sz:"one","two"
//   "Blob"=hex:01,02,ff          (REG_BINARY)
//   "Odd"=hex(b):00,01          (any type, data as bytes)
// Strings are UTF-8 with \\ \" \n \r \t and \uXXXX escapes.
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cm/registry_tree.h"
#include "rtl/utf16.h"

namespace kvz::kernel {

using namespace registry;

namespace {

std::string Quote(std::u16string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    switch (c) {
      case u'\\': out += "\\\\"; continue;
      case u'"': out += "\\\""; continue;
      case u'\n': out += "\\n"; continue;
      case u'\r': out += "\\r"; continue;
      case u'\t': out += "\\t"; continue;
      default: break;
    }
    bool loneSurrogate = c >= 0xD800 && c < 0xE000 &&
                         !(c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000);
    if (c < 0x20 || loneSurrogate) {
      char buffer[8];
      std::snprintf(buffer, sizeof(buffer), "\\u%04x", static_cast<unsigned>(c));
      out += buffer;
    } else if (c >= 0xD800 && c < 0xDC00) {
      out += ToUtf8(text.substr(i, 2));
      ++i;
    } else {
      out += ToUtf8(text.substr(i, 1));
    }
  }
  return out + "\"";
}

std::u16string Utf16Of(const std::vector<uint8_t>& data) {
  std::u16string s;
  for (size_t i = 0; i + 1 < data.size(); i += 2) s += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  return s;
}

// A REG_SZ written as a string reads back to the same bytes only when it is one terminated string.
bool IsPlainString(const std::vector<uint8_t>& data) {
  if (data.size() < 2 || data.size() % 2) return false;
  std::u16string s = Utf16Of(data);
  return s.find(u'\0') == s.size() - 1;
}

bool SplitMulti(const std::vector<uint8_t>& data, std::vector<std::u16string>* parts) {
  if (data.size() < 2 || data.size() % 2) return false;
  std::u16string s = Utf16Of(data);
  if (s == std::u16string(1, u'\0')) return true;
  if (s.size() < 2 || s[s.size() - 1] || s[s.size() - 2]) return false;
  size_t start = 0;
  while (start < s.size() - 1) {
    size_t end = s.find(u'\0', start);
    if (end == start) return false;  // an empty string inside the list would end it early
    parts->push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

std::string Hex(const std::vector<uint8_t>& data) {
  std::string out;
  char buffer[4];
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buffer, sizeof(buffer), i ? ",%02x" : "%02x", data[i]);
    out += buffer;
  }
  return out;
}

std::string ValueLine(const Value& v) {
  std::string line = v.name.empty() ? "@" : Quote(v.name);
  line += "=";
  char buffer[32];
  if (v.type == REG_DWORD && v.data.size() == 4) {
    uint32_t d = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<uint32_t>(v.data[3]) << 24);
    std::snprintf(buffer, sizeof(buffer), "dword:%08x", d);
    return line + buffer;
  }
  if (v.type == REG_QWORD && v.data.size() == 8) {
    unsigned long long q = 0;
    for (int i = 7; i >= 0; --i) q = (q << 8) | v.data[i];
    std::snprintf(buffer, sizeof(buffer), "qword:%016llx", q);
    return line + buffer;
  }
  if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && IsPlainString(v.data)) {
    std::u16string s = Utf16Of(v.data);
    s.pop_back();
    return line + (v.type == REG_SZ ? "sz:" : "expand_sz:") + Quote(s);
  }
  std::vector<std::u16string> parts;
  if (v.type == REG_MULTI_SZ && SplitMulti(v.data, &parts)) {
    line += "multi_sz:";
    for (size_t i = 0; i < parts.size(); ++i) line += (i ? "," : "") + Quote(parts[i]);
    return line;
  }
  if (v.type == REG_BINARY) return line + "hex:" + Hex(v.data);
  std::snprintf(buffer, sizeof(buffer), "hex(%x):", static_cast<unsigned>(v.type));
  return line + buffer + Hex(v.data);
}

void WriteKey(const Key& key, std::string& out) {
  out += "[" + ToUtf8(key.Path()) + "]\n";
  for (auto& v : key.values) out += ValueLine(v) + "\n";
  for (auto& sub : key.subkeys) WriteKey(*sub, out);
}

class LineParser {
 public:
  explicit LineParser(const std::string& line) : s_(line) {}
  bool AtEnd() const { return i_ >= s_.size(); }
  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Quoted(std::u16string* out) {
    if (!Eat('"')) return false;
    std::string utf8;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c != '\\') {
        utf8 += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      if (e == 'n') utf8 += '\n';
      else if (e == 'r') utf8 += '\r';
      else if (e == 't') utf8 += '\t';
      else if (e == '\\' || e == '"') utf8 += e;
      else if (e == 'u') {
        if (i_ + 4 > s_.size()) return false;
        unsigned code = 0;
        if (std::sscanf(s_.substr(i_, 4).c_str(), "%4x", &code) != 1) return false;
        i_ += 4;
        *out += FromUtf8(utf8);
        utf8.clear();
        *out += static_cast<char16_t>(code);
      } else {
        return false;
      }
    }
    *out += FromUtf8(utf8);
    return Eat('"');
  }
  std::string Word() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] != ':') ++i_;
    return s_.substr(start, i_ - start);
  }
  std::string Rest() const { return s_.substr(i_); }

 private:
  const std::string& s_;
  size_t i_ = 0;
};

bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
  std::string digits;
  for (char c : text) {
    if (c == ',' || c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) out->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return true;
}

void PutWide(std::vector<uint8_t>* out, const std::u16string& s) {
  for (char16_t c : s) {
    out->push_back(static_cast<uint8_t>(c));
    out->push_back(static_cast<uint8_t>(c >> 8));
  }
  out->push_back(0);
  out->push_back(0);
}

bool ParseValue(const std::string& line, Value* value) {
  LineParser p(line);
  if (!p.Eat('@') && !p.Quoted(&value->name)) return false;
  if (!p.Eat('=')) return false;
  std::string type = p.Word();
  if (!p.Eat(':')) return false;
  if (type == "dword" || type == "qword") {
    std::string digits = p.Rest();
    if (digits.empty() || digits.size() > (type == "dword" ? 8u : 16u)) return false;
    for (char c : digits)
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    unsigned long long v = std::stoull(digits, nullptr, 16);
    value->type = type == "dword" ? REG_DWORD : REG_QWORD;
    for (int i = 0; i < (type == "dword" ? 4 : 8); ++i) value->data.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return true;
  }
  if (type == "sz" || type == "expand_sz") {
    std::u16string s;
    if (!p.Quoted(&s) || !p.AtEnd()) return false;
    value->type = type == "sz" ? REG_SZ : REG_EXPAND_SZ;
    PutWide(&value->data, s);
    return true;
  }
  if (type == "multi_sz") {
    value->type = REG_MULTI_SZ;
    if (p.AtEnd()) {
      value->data = {0, 0};
      return true;
    }
    do {
      std::u16string s;
      if (!p.Quoted(&s) || s.empty()) return false;
      PutWide(&value->data, s);
    } while (p.Eat(','));
    value->data.push_back(0);
    value->data.push_back(0);
    return p.AtEnd();
  }
  if (type == "hex") {
    value->type = REG_BINARY;
    return ParseHex(p.Rest(), &value->data);
  }
  unsigned code = 0;
  char close = 0;
  if (std::sscanf(type.c_str(), "hex(%x%c", &code, &close) == 2 && close == ')') {
    value->type = code;
    return ParseHex(p.Rest(), &value->data);
  }
  return false;
}

bool Failed(std::string* error, int reason) {
  if (error) *error = std::strerror(reason);
  return false;
}

// The file that symbolic links lead to, so that it is replaced where it lives and the links keep
// leading to it; it need not exist yet.
std::string LinkTarget(const std::string& file) {
  namespace fs = std::filesystem;
  fs::path path = file;
  std::error_code ec;
  for (int hop = 0; hop < 40 && fs::is_symlink(fs::symlink_status(path, ec)); ++hop) {
    const fs::path to = fs::read_symlink(path, ec);
    if (ec) break;
    path = to.is_absolute() ? to : path.parent_path() / to;
  }
  return path.string();
}

bool WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) done += static_cast<size_t>(n);
  }
  return true;
}

// A device ("/dev/null") is written in place, checked through the close: a full disk shows only
// when the buffered text is flushed.
bool WriteInPlace(const std::string& file, const std::string& text, std::string* error) {
  FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) return Failed(error, errno);
  bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  int reason = errno;
  if (std::fclose(out) != 0 && ok) {
    ok = false;
    reason = errno;
  }
  return ok || Failed(error, reason);
}

// A save's temporary files are named `<file>.kvzcam-save-<pid>[-n].part`, so that a leftover is
// told from a file of the user's by its name. A long file name is cut there, with a hash of the
// whole name so that two names that start alike still differ, to keep within the folder's limit.
constexpr char kPartTag[] = ".kvzcam-save-";
constexpr size_t kLongestPartSuffix = sizeof(kPartTag) - 1 + 10 + 3 + 5;  // pid, "-99", ".part"

std::string PartStem(const std::string& file) {
  const size_t slash = file.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  if (file.size() - base + kLongestPartSuffix <= NAME_MAX) return file + kPartTag;
  uint32_t hash = 2166136261u;  // FNV-1a
  for (size_t i = base; i < file.size(); ++i) hash = (hash ^ static_cast<uint8_t>(file[i])) * 16777619u;
  char tail[16];
  std::snprintf(tail, sizeof(tail), "~%08x", hash);
  return file.substr(0, base + NAME_MAX - kLongestPartSuffix - 9) + tail + kPartTag;
}

// A file is replaced only once its successor is written whole, so a full disk never costs the
// settings it holds. The successor has a name of this process's own, so that two programs saving
// at once never write into each other's, and the mode of the file it replaces. With `kept`, its
// descriptor is returned locked instead of closed: no one else knows its name yet.
bool ReplaceFile(const std::string& file, const std::string& text, int* kept, std::string* error) {
  struct stat was {};
  const bool existed = stat(file.c_str(), &was) == 0;
  // A file its owner made read-only is not to change, though a rename in its folder could.
  if (existed && access(file.c_str(), W_OK) != 0) return Failed(error, errno);
  if (existed && !(was.st_mode & 0222)) return Failed(error, EACCES);
  std::string part;
  int fd = -1;
  for (unsigned n = 0; fd < 0 && n < 100; ++n) {
    part = PartStem(file) + std::to_string(getpid()) + (n ? "-" + std::to_string(n) : "") + ".part";
    fd = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Failed(error, errno);
  // The owner and group stay, as far as this process may give them (a run as root in a user's
  // folder); the mode after them, since a change of owner clears the set-id bits.
  if (existed && fchown(fd, was.st_uid, was.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), was.st_gid) != 0) {
    // Neither is this process's to give: the successor is its own, as a copy would be.
  }
  bool ok = (!existed || fchmod(fd, was.st_mode & 07777) == 0) && WriteAll(fd, text) &&
            (!kept || flock(fd, LOCK_EX) == 0);
  int reason = errno;
  if (!ok || !kept) {
    if (close(fd) != 0 && ok) {
      ok = false;
      reason = errno;
    }
    fd = -1;
  }
  if (ok && std::rename(part.c_str(), file.c_str()) != 0) {
    ok = false;
    reason = errno;
  }
  if (!ok) {
    if (fd >= 0) close(fd);
    unlink(part.c_str());
    return Failed(error, reason);
  }
  if (kept) *kept = fd;
  return true;
}


// A line of the text as the merge sees it: a key line, a value line of the key before it, or
// anything else (a comment, a blank line, a line it cannot read), which is kept as it is.
// Keys and values are told apart by name without case, as the registry compares them.
std::string NameId(std::u16string name) {
  for (char16_t& c : name)
    if (c < 128) c = static_cast<char16_t>(std::toupper(static_cast<int>(c)));
  return ToUtf8(name);
}

bool KeyLineId(const std::string& line, std::string* id) {
  const size_t first = line.find_first_not_of(" \t");
  const size_t close = line.rfind(']');
  if (first == std::string::npos || line[first] != '[' || close == std::string::npos || close < first) return false;
  std::u16string path;
  for (const auto& part : SplitPath(FromUtf8(line.substr(first + 1, close - first - 1)))) path += u"\\" + part;
  *id = NameId(path);
  return true;
}

bool ValueLineId(const std::string& line, std::string* id) {
  const size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos) return false;
  const std::string rest = line.substr(first);
  LineParser p(rest);
  std::u16string name;
  if (!p.Eat('@') && !p.Quoted(&name)) return false;
  if (!p.Eat('=')) return false;
  *id = NameId(name);
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The keys of a text as RegistryToText writes it, in its order, each with its values' lines.
struct Section {
  std::string id, line;
  std::vector<std::pair<std::string, std::string>> values;  // id, line
};

std::vector<Section> Sections(const std::string& text) {
  std::vector<Section> keys;
  std::string id;
  for (const std::string& line : Lines(text)) {
    if (KeyLineId(line, &id)) keys.push_back({id, line, {}});
    else if (!keys.empty() && ValueLineId(line, &id)) keys.back().values.emplace_back(id, line);
  }
  return keys;
}

const Section* FindSection(const std::vector<Section>& keys, const std::string& id) {
  for (const Section& k : keys)
    if (k.id == id) return &k;
  return nullptr;
}

const std::string* FindLine(const Section* key, const std::string& id) {
  if (key)
    for (const auto& [name, line] : key->values)
      if (name == id) return &line;
  return nullptr;
}

// The text `onDisk` with the changes from `before` to `now` made to it, and nothing else: the
// lines of the file that no change names (comments, values edited by hand meanwhile) stay as they
// are. A value set is written over its line, or added at the end of its key; a value or key
// removed loses its lines; a key the file lacks is added at the end.
std::string MergeChanges(const std::string& onDisk, const std::string& before, const std::string& now) {
  const std::vector<Section> was = Sections(before), is = Sections(now);
  // What is to be written per key, in the order of `now`: its changed values, or all of a new key.
  std::vector<Section> sets;
  for (const Section& key : is) {
    const Section* old = FindSection(was, key.id);
    Section changed{key.id, key.line, {}};
    for (const auto& value : key.values) {
      const std::string* line = FindLine(old, value.first);
      if (!line || *line != value.second) changed.values.push_back(value);
    }
    if (!old || !changed.values.empty()) sets.push_back(changed);
  }
  const auto removed = [&](const std::string& key, const std::string* value) {
    const Section* old = FindSection(was, key);
    const Section* current = FindSection(is, key);
    if (!value) return old && !current;
    return FindLine(old, *value) && current && !FindLine(current, *value);
  };

  // A value typed twice in a key (or in a key pasted again) is read from its last line: a changed
  // value is written there, and its earlier lines go.
  const std::vector<std::string> lines = Lines(onDisk);
  std::map<std::string, size_t> lastLine;  // key id and value id: the line the load reads
  std::string section, name;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (KeyLineId(lines[i], &section)) continue;
    if (!section.empty() && ValueLineId(lines[i], &name)) lastLine[section + '\n' + name] = i;
  }

  std::string out = onDisk.empty() ? "; kvzcam registry\n" : "";
  Section* current = nullptr;  // the key of the lines being read, when this run changed it
  bool dropping = false;       // the lines of a key this run removed
  const auto flush = [&] {     // the key's changed values the file does not have
    if (!current) return;
    auto& values = current->values;
    for (auto it = values.begin(); it != values.end();) {
      if (lastLine.count(current->id + '\n' + it->first)) {
        ++it;  // written at its line further down
        continue;
      }
      out += it->second + "\n";
      it = values.erase(it);
    }
  };
  std::string key, id;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (KeyLineId(line, &key)) {
      flush();
      current = nullptr;
      for (Section& set : sets)
        if (set.id == key) current = &set;
      if (current) current->line.clear();  // the file has the key
      dropping = removed(key, nullptr);
      if (!dropping) out += line + "\n";
      continue;
    }
    if (dropping) continue;
    if (!key.empty() && ValueLineId(line, &id)) {
      if (removed(key, &id)) continue;
      if (current) {
        auto& values = current->values;
        auto it = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == id; });
        if (it != values.end()) {
          if (lastLine[key + '\n' + id] == i) out += it->second + "\n";
          continue;
        }
      }
    }
    out += line + "\n";
  }
  flush();
  for (const Section& set : sets) {
    if (set.line.empty()) continue;  // the file has the key: written above
    // A key the file lacks is added with what this run changed in it (a new key with everything).
    out += set.line + "\n";
    for (const auto& value : set.values) out += value.second + "\n";
  }
  return out;
}

// The temporary files of earlier saves of `file` that ended before renaming theirs (a process
// killed in its save): only a holder saves a held file, so none of them is another's at work.
void RemoveLeftoverParts(const std::string& file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path stem = PartStem(file);
  const std::string prefix = stem.filename().string();
  const fs::path folder = stem.has_parent_path() ? stem.parent_path() : fs::path(".");
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + 5 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 5, 5, ".part") != 0)
      continue;
    // "pid" or "pid-n"
    const std::string tag = name.substr(prefix.size(), name.size() - prefix.size() - 5);
    const size_t dash = tag.find('-');
    const auto number = [](const std::string& s) {
      return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!number(tag.substr(0, dash)) || (dash != std::string::npos && !number(tag.substr(dash + 1)))) continue;
    if (it->is_regular_file(ec)) unlink(it->path().c_str());
  }
}

}  // namespace

std::string RegistryToText() {
  std::lock_guard<std::mutex> hold(TreeLock());
  std::string out = "; kvzcam registry\n";
  WriteKey(*Root(), out);
  return out;
}

bool RegistryFromText(const std::string& text, std::string* error) {
  // Parsed into a separate tree first so that a bad file changes nothing.
  auto root = std::make_shared<Key>();
  root->name = u"Registry";
  std::shared_ptr<Key> current;
  // A byte-order mark, as some editors write at the start of a UTF-8 file, is no part of line 1.
  std::istringstream in(text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? text.substr(3) : text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == ';' || line[first] == '#') continue;
    line = line.substr(first);
    auto fail = [&](const char* what) {
      if (error) *error = "line " + std::to_string(number) + ": " + what;
      return false;
    };
    if (line[0] == '[') {
      size_t close = line.rfind(']');
      if (close == std::string::npos) return fail("key line without ']'");
      auto parts = SplitPath(FromUtf8(line.substr(1, close - 1)));
      if (parts.empty() || !EqualNoCase(parts[0], u"Registry")) return fail("key outside \\Registry");
      current = root;
      for (size_t i = 1; i < parts.size(); ++i) current = CreateChild(*current, parts[i], nullptr);
      continue;
    }
    if (!current) return fail("value before the first key");
    Value value;
    if (!ParseValue(line, &value)) return fail("malformed value");
    SetValue(*current, value.name, value.type, value.data.data(), value.data.size());
  }
  std::lock_guard<std::mutex> hold(TreeLock());
  auto old = Root();
  Detach(*old);
  // Swap the contents into place: keys keep their identity only within one tree.
  old->subkeys.clear();
  old->values = root->values;
  for (auto& sub : root->subkeys) {
    sub->parent = old.get();
    old->subkeys.push_back(sub);
  }
  old->deleted = false;
  return true;
}

bool SaveRegistry(const std::string& file, std::string* error) {
  const std::string target = LinkTarget(file);
  struct stat was {};
  if (stat(target.c_str(), &was) == 0 && !S_ISREG(was.st_mode)) return WriteInPlace(target, RegistryToText(), error);
  return ReplaceFile(target, RegistryToText(), nullptr, error);
}

bool LoadRegistry(const std::string& file, std::string* error) {
  FILE* in = std::fopen(file.c_str(), "rb");
  std::string text;
  bool ok = in != nullptr;
  if (ok) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), in)) > 0) text.append(buffer, n);
    ok = !std::ferror(in);
  }
  const int reason = errno;
  if (in) std::fclose(in);
  if (!ok) {
    if (error) *error = std::strerror(reason);
    return false;
  }
  return RegistryFromText(text, error);
}

RegistryFile::~RegistryFile() { Release(); }

bool RegistryFile::Hold(const std::string& file, const std::function<bool()>& wait, std::string* error) {
  Release();
  path_ = LinkTarget(file);
  for (;;) {
    struct stat now {};
    if (stat(path_.c_str(), &now) == 0 && !S_ISREG(now.st_mode)) return true;  // a device: held by no one
    const int fd = open(path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Failed(error, errno);
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int reason = errno;
      if (reason == EWOULDBLOCK && wait()) continue;
      close(fd);
      if (reason != EWOULDBLOCK) return Failed(error, reason);
      if (error) error->clear();
      return false;
    }
    // The holder before may have replaced the file while this one waited: the hold is on the file
    // the name leads to now.
    struct stat held {};
    if (fstat(fd, &held) == 0 && stat(path_.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino) {
      held_ = fd;
      RemoveLeftoverParts(path_);
      return true;
    }
    close(fd);
  }
}

bool RegistryFile::Load(std::string* error) {
  if (held_ < 0) return true;
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = pread(held_, buffer, sizeof(buffer), static_cast<off_t>(text.size()))) > 0)
    text.append(buffer, static_cast<size_t>(n));
  if (n < 0) return Failed(error, errno);
  // A file just created, or emptied, holds no settings: the machine keeps its standard keys.
  saved_.clear();
  if (text.empty()) return true;
  if (!RegistryFromText(text, error)) return false;
  saved_ = RegistryToText();
  return true;
}

bool RegistryFile::Save(std::string* error) {
  if (held_ < 0) return SaveRegistry(path_, error);
  // Only what changed since the load or the last save is written, into the file as it is now: the
  // lines the user typed (comments, a hand edit made while this holder ran) stay.
  std::string onDisk;
  if (FILE* in = std::fopen(path_.c_str(), "rb")) {
    char buffer[4096];
    for (size_t n = 0; (n = std::fread(buffer, 1, sizeof(buffer), in)) > 0;) onDisk.append(buffer, n);
    const bool failed = std::ferror(in);
    std::fclose(in);
    if (failed) return Failed(error, EIO);
  }
  const std::string now = RegistryToText();
  int fresh = -1;
  if (!ReplaceFile(path_, MergeChanges(onDisk, saved_, now), &fresh, error)) return false;
  saved_ = now;
  // Whoever waits holds the replaced file; on getting it they look again and wait for this one.
  close(held_);
  held_ = fresh;
  return true;
}

void RegistryFile::Release() {
  if (held_ >= 0) close(held_);
  held_ = -1;
}

}  // namespace kvz::kernel
