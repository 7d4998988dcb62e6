#include "plugin/http_upload_plugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "foundation/output_guard.h"
#include "foundation/text.h"
#include "net/file_server.h"
#include "net/http_rec.h"
#include "net/serve_mux.h"
#include "plugin/plug_loader.h"
#include "runtime/logger.h"

namespace plugin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBadConf = "非法的JSON配置";
constexpr std::string_view kParseErr = "解析MultiPartForm出现异常:%s";
constexpr std::string_view kNoFile = "没有指定上传文件(%s)参数";
constexpr std::string_view kOpenErr = "打开文件出现异常:%s";
constexpr std::string_view kStoreErr = "存储文件异常:%s";
constexpr std::string_view kStored = "存储文件:%s, 文件大小:%d, filenames:%s";
constexpr std::string_view kOutsideRoot = "文件名超出存储目录";
constexpr std::string_view kBadName = "文件名含有非法字符";
constexpr std::string_view kFileSvrInfo = "pattern:[%s], path:[%s], listtype:%s, listfiles:%s";
constexpr std::size_t kWriteChunk = 1024;
// What the parse of one part holds besides its header and value bytes (its entry, its strings),
// counted against the form's memory cap.
constexpr std::uint64_t kPartCost = 128;
constexpr int kRandomNameDigits = 24;

// A file part: where its bytes lie in the body; they are copied from there, never held.
struct FilePart {
  std::string filename;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct Form {
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, FilePart> files;  // the first file of each part name
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of a parameter (name="value" or name=value) in a header value.
std::string HeaderParam(std::string_view header, std::string_view name) {
  const std::string lower = Lower(header);
  std::size_t pos = 0;
  while ((pos = lower.find(std::string(name) + "=", pos)) != std::string::npos) {
    if (pos == 0 || lower[pos - 1] == ' ' || lower[pos - 1] == ';' || lower[pos - 1] == '\t') {
      std::size_t v = pos + name.size() + 1;
      if (v < header.size() && header[v] == '"') {
        const auto end = header.find('"', v + 1);
        if (end == std::string_view::npos) return std::string(header.substr(v + 1));
        return std::string(header.substr(v + 1, end - v - 1));
      }
      const auto end = header.find(';', v);
      return std::string(header.substr(v, end == std::string_view::npos ? end : end - v));
    }
    pos += name.size();
  }
  return {};
}

// Reads a request body, in memory or spooled, a window at a time: a form of any size is
// scanned with one window of memory. The window is kept between calls and reloaded only when
// what is asked lies outside it, so every byte of the body is read about once however many
// small parts it holds.
class BodyScanner {
 public:
  static constexpr std::size_t kWindow = 64 * 1024;
  static constexpr std::uint64_t kNotFound = ~std::uint64_t{0};

  explicit BodyScanner(const net::HttpRequest& r) : r_(r), size_(r.BodySize()) {}

  // The offset of the first pattern at or after from, or kNotFound.
  foundation::Result<std::uint64_t> Find(std::string_view pattern, std::uint64_t from) {
    while (from + pattern.size() <= size_) {
      auto got = View(from, pattern.size());
      if (!got) return foundation::Fail(got.error());
      const std::string_view window = *got;
      const auto at = window.find(pattern);
      if (at != std::string_view::npos) return from + at;
      if (window.size() < pattern.size() || from + window.size() >= size_) break;
      // The last pattern.size()-1 bytes may start a match that the next window completes.
      from += window.size() - (pattern.size() - 1);
    }
    return kNotFound;
  }

  // Up to n bytes from offset (fewer at the end of the body), valid until the next call.
  foundation::Result<std::string_view> Fill(std::uint64_t offset, std::size_t n) {
    auto got = View(offset, n);
    if (!got) return got;
    return got->substr(0, n);
  }

 private:
  // The window's bytes from offset to its end, holding at least min_len of them (fewer at the
  // end of the body); reloaded from offset when it does not.
  foundation::Result<std::string_view> View(std::uint64_t offset, std::size_t min_len) {
    if (offset >= size_) return std::string_view();
    const std::uint64_t want_end = std::min<std::uint64_t>(size_, offset + min_len);
    if (offset < start_ || want_end > start_ + buf_.size()) {
      buf_.resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(std::max(min_len, kWindow), size_ - offset)));
      std::size_t have = 0;
      while (have < buf_.size()) {
        auto got =
            r_.ReadBody(offset + have, std::span<char>(buf_.data() + have, buf_.size() - have));
        if (!got) {
          buf_.clear();
          return foundation::Fail(got.error());
        }
        if (*got == 0) break;
        have += *got;
      }
      buf_.resize(have);
      start_ = offset;
    }
    const std::uint64_t skip = offset - start_;
    if (skip >= buf_.size()) return std::string_view();
    return std::string_view(buf_).substr(static_cast<std::size_t>(skip));
  }

  const net::HttpRequest& r_;
  std::uint64_t size_;
  std::uint64_t start_ = 0;  // the body offset of buf_[0]
  std::string buf_;
};

// Parses a multipart/form-data body. File parts are located, not loaded; part headers and
// form values are held in memory up to max_memory bytes together.
foundation::Result<Form> ParseForm(const net::HttpRequest& r, std::uint64_t max_memory) {
  const std::string_view content_type = r.Header("Content-Type");
  if (!Lower(content_type).starts_with("multipart/")) {
    return foundation::Fail(std::string("request Content-Type isn't multipart/form-data"));
  }
  const std::string boundary = HeaderParam(content_type, "boundary");
  if (boundary.empty()) return foundation::Fail(std::string("no multipart boundary param"));
  const std::string delim = "--" + boundary;
  const std::string next_delim = "\r\n" + delim;
  const auto eof = [] { return foundation::Fail(std::string("multipart: unexpected EOF")); };
  const auto too_large = [] {
    return foundation::Fail(std::string("multipart: message too large"));
  };
  BodyScanner body(r);
  auto found = body.Find(delim, 0);
  if (!found) return foundation::Fail(found.error());
  if (*found == BodyScanner::kNotFound)
    return foundation::Fail(std::string("multipart: NextPart: EOF"));
  std::uint64_t pos = *found;
  std::uint64_t held = 0;
  Form form;
  while (true) {
    pos += delim.size();
    auto after = body.Fill(pos, 2);
    if (!after) return foundation::Fail(after.error());
    if (*after == "--") return form;
    if (*after != "\r\n") return foundation::Fail(std::string("multipart: bad delimiter"));
    pos += 2;
    auto head_end = body.Find("\r\n\r\n", pos);
    if (!head_end) return foundation::Fail(head_end.error());
    if (*head_end == BodyScanner::kNotFound) return eof();
    // A part costs its bookkeeping besides its bytes: a form of many empty parts is large too.
    held += kPartCost + (*head_end - pos);
    if (held > max_memory) return too_large();
    auto head_text = body.Fill(pos, static_cast<std::size_t>(*head_end - pos));
    if (!head_text) return foundation::Fail(head_text.error());
    const std::string head_copy(*head_text);  // the window is reused by the next scan
    const std::string_view head = head_copy;
    const std::uint64_t data = *head_end + 4;
    auto next = body.Find(next_delim, data);
    if (!next) return foundation::Fail(next.error());
    if (*next == BodyScanner::kNotFound) return eof();
    std::string disposition;
    std::size_t line_start = 0;
    while (line_start <= head.size()) {
      auto line_end = head.find("\r\n", line_start);
      if (line_end == std::string_view::npos) line_end = head.size();
      const std::string_view line = head.substr(line_start, line_end - line_start);
      if (Lower(line).starts_with("content-disposition:"))
        disposition = std::string(line.substr(20));
      line_start = line_end + 2;
    }
    const std::string name = HeaderParam(disposition, "name");
    const bool has_filename = Lower(disposition).find("filename=") != std::string::npos;
    if (has_filename) {
      form.files.try_emplace(name,
                             FilePart{HeaderParam(disposition, "filename"), data, *next - data});
    } else {
      held += *next - data;
      if (held > max_memory) return too_large();
      auto value = body.Fill(data, static_cast<std::size_t>(*next - data));
      if (!value) return foundation::Fail(value.error());
      form.values[name].emplace_back(*value);
    }
    pos = *next + 2;
  }
}

// Where a root puts its files: its folder as configured ("." for an empty root, the working
// folder) and the text it puts before every name in that folder (what follows its last "/",
// normally nothing).
struct RootPlace {
  std::string folder;
  std::string lead;
};

RootPlace PlaceOf(const std::string& home) {
  const auto slash = home.rfind('/');
  if (slash == std::string::npos) return {".", home};
  return {home.substr(0, slash + 1), home.substr(slash + 1)};
}

// The name of an upload stored under number n (0: the name asked for). The name the reply
// gives and the place of the file are both made here, from the cleaned name and never by
// cutting one text out of another, so that the reply always names the file stored.
struct UploadName {
  std::string reported;  // relative to the root: the reply's "filename"
  std::string folder;    // the file's folder, relative to the root's folder ("" for that one)
  std::string base;      // the file's name in its folder
};

UploadName NameOf(const RootPlace& root, const std::string& rel, std::uint64_t n) {
  UploadName u;
  u.reported = foundation::NumberedName(rel, n);
  const std::string in_folder = root.lead + u.reported;
  const auto slash = in_folder.rfind('/');
  if (slash != std::string::npos) u.folder = in_folder.substr(0, slash);
  u.base = slash == std::string::npos ? in_folder : in_folder.substr(slash + 1);
  return u;
}

// A name as a clean path relative to the root, or why it is refused. Only the text is judged
// here: links on the way are met when the file is opened beneath the root.
foundation::Result<std::string> CleanName(std::string name) {
  // The system reads a name up to its first NUL: the file stored, the name checked for being
  // free and the name replied would all differ. No stored name needs a control byte.
  if (std::any_of(name.begin(), name.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return foundation::Fail(std::string(kBadName));
  }
  // Bytes that are no UTF-8 would be stored as they are while the JSON reply names another
  // text: such a name is refused (the line-safe form differs from it exactly then).
  std::string shown;
  foundation::AppendLineSafe(shown, name);
  if (shown != name) return foundation::Fail(std::string(kBadName));
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.empty() || name.front() == '/' ||
      (name.size() > 1 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))) {
    return foundation::Fail(std::string(kOutsideRoot));
  }
  const fs::path rel = fs::path(name).lexically_normal();
  if (rel.empty() || *rel.begin() == ".." || rel.filename().empty()) {
    return foundation::Fail(std::string(kOutsideRoot));
  }
  // Uploads being written go by such names and listings leave them out: a client's file so
  // named would be hidden, and could take the name of another upload not yet whole.
  for (const auto& part : rel) {
    if (foundation::IsPartialName(part.native())) return foundation::Fail(std::string(kBadName));
  }
  return rel.generic_string();
}

// The folder of a name opened beneath the root's folder, missing folders made: a link on the
// way that leads out of the root, or a folder swapped for one, leads nowhere. The descriptor
// is the caller's.
foundation::Result<int> OpenFolderOf(const RootPlace& root, const UploadName& name) {
  std::error_code ec;
  fs::create_directories(root.folder, ec);
  const foundation::FdOpen dir = foundation::OpenFolderBeneath(root.folder, name.folder);
  if (dir.fd >= 0) return dir.fd;
  if (dir.err == EXDEV || dir.err == ELOOP) return foundation::Fail(std::string(kOutsideRoot));
  return foundation::Fail(foundation::Sprintf("open %s%s: %s", root.folder, name.folder,
                                              std::strerror(dir.err)));
}

// Copies the part into fd, 1024 bytes per write; `name` is the file's name in the texts. A
// failure reading the body is an opening error, one writing the file a storing error.
foundation::Status WritePart(int fd, const std::string& name, const net::HttpRequest& r,
                             const FilePart& part, bool& read_failed) {
  read_failed = false;
  BodyScanner body(r);
  for (std::uint64_t off = 0; off < part.size;) {
    auto chunk = body.Fill(part.offset + off, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                  BodyScanner::kWindow, part.size - off)));
    if (!chunk || chunk->empty()) {
      read_failed = true;
      return foundation::Fail(chunk ? std::string("unexpected EOF") : chunk.error().text);
    }
    for (std::size_t i = 0; i < chunk->size(); i += kWriteChunk) {
      const std::size_t n = std::min(kWriteChunk, chunk->size() - i);
      const foundation::FdWrite w = foundation::WriteFd(
          fd, std::span(reinterpret_cast<const std::uint8_t*>(chunk->data() + i), n));
      if (w.stopped) {
        return foundation::Fail(std::string("write ") + name + ": " +
                                (w.err != 0 ? std::strerror(w.err) : "short write"));
      }
    }
    off += chunk->size();
  }
  return {};
}

// Stores the part under the name, or under the first free numbered one beside it when
// new_name, and answers the name stored under. The bytes go to a temporary name in the folder
// first and take their name only when whole, so uploads of one name at once never mix, a failed
// one leaves what was there, and a free name is taken exclusively.
foundation::Result<UploadName> StoreUpload(const RootPlace& root, const std::string& rel,
                                           bool new_name, const net::HttpRequest& r,
                                           const FilePart& part, bool& read_failed) {
  read_failed = false;
  const UploadName asked = NameOf(root, rel, 0);
  auto opened = OpenFolderOf(root, asked);
  if (!opened) return foundation::Fail(opened.error());
  const foundation::Fd dir(*opened);
  struct stat st {};
  // A link, a FIFO or a folder at the name is not the upload's to replace (nor to write
  // through); a new name leaves it alone anyway.
  if (!new_name && ::fstatat(dir.get(), asked.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(st.st_mode)) {
    return foundation::Fail(foundation::Sprintf("open %s: not a regular file", asked.reported));
  }
  auto file = foundation::PartialFile::CreateIn(dir.get(), asked.base, 0666);
  if (!file) return foundation::Fail(file.error());
  if (auto st2 = WritePart(file->fd(), asked.reported, r, part, read_failed); !st2) {
    return foundation::Fail(st2.error());
  }
  if (new_name) {
    auto n = file->KeepUnderFreeName(
        [&](std::uint64_t k) { return NameOf(root, rel, k).base; });
    if (!n) return foundation::Fail(n.error());
    return NameOf(root, rel, *n);
  }
  if (auto done = file->Replace(); !done) return foundation::Fail(done.error());
  return asked;
}

// The copy the form asks for, made whole under a temporary name and renamed over the target,
// both opened beneath the root; failures are not the reply's. A copy onto the stored file
// itself, by whatever name, would only lose it: it is not made.
void CopyStored(const RootPlace& root, const UploadName& stored, const std::string& rel) {
  const foundation::FdOpen src = foundation::OpenBeneath(
      root.folder, root.lead + stored.reported, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (src.fd < 0) return;
  const foundation::Fd from(src.fd);
  const UploadName copy = NameOf(root, rel, 0);
  auto opened = OpenFolderOf(root, copy);
  if (!opened) return;
  const foundation::Fd dir(*opened);
  struct stat a {};
  struct stat b {};
  if (::fstat(from.get(), &a) == 0 && ::fstatat(dir.get(), copy.base.c_str(), &b, 0) == 0 &&
      a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    return;
  }
  auto file = foundation::PartialFile::CreateIn(dir.get(), copy.base, 0666);
  if (!file) return;
  if (!foundation::CopyFd(from.get(), stored.reported, file->fd(), copy.reported).ok()) return;
  (void)file->Replace();
}

void Fail503(net::HttpResponseWriter& w, std::string_view fmt, const std::string& what) {
  net::HttpError(w, foundation::Sprintf(fmt, what), 503);
}

int ExistsFlag(net::HttpRequest& r, int def) {
  net::HttpRec rec(nullptr, &r);
  const std::string v = rec.QryAsString("existsflag", "\x01");
  if (v == "\x01") return def;
  try {
    std::size_t used = 0;
    const int n = std::stoi(v, &used);
    return used == v.size() ? n : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

bool ParseBool(std::string_view s) {
  return s == "true" || s == "TRUE" || s == "1" || s == "YES" || s == "yes" || s == "是";
}

template <class T>
void TakeIdArg(T& plug, runtime::CreateArgs args) {
  if (args.empty()) return;
  if (const auto* id = std::any_cast<std::string>(&args.front())) plug.SetPlugID(*id);
}

template <class F>
runtime::NotifyResult Notify(int op, const std::any& conf, F reload,
                             const std::function<void()>& release) {
  if (op == runtime::kNotifyRelease) {
    release();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  if (sv == nullptr) return foundation::Fail(std::string(kBadConf));
  if (auto st = reload(*sv); !st) return foundation::Fail(st.error());
  return runtime::NotifyValue{};
}

}  // namespace

void ServeUpload(const UploadSettings& s, net::HttpResponseWriter& w, net::HttpRequest& r) {
  auto form = ParseForm(r, static_cast<std::uint64_t>(std::max<std::int64_t>(s.max_size, 0)));
  if (!form) {
    Fail503(w, kParseErr, form.error().text);
    return;
  }
  auto file = form->files.find("upfile");
  if (file == form->files.end()) file = form->files.find("file");
  if (file == form->files.end()) {
    Fail503(w, kNoFile, "upfile");
    return;
  }
  net::HttpRec rec(nullptr, &r);
  std::string name = rec.QryAsString("filename", "");
  const auto form_names = form->values.find("filename");
  if (name.empty()) {
    if (form_names != form->values.end()) {
      name = form_names->second.front();
      if (name.empty())
        name = foundation::Sprintf("%s.tmp", foundation::RandHexString(kRandomNameDigits));
    } else {
      name = file->second.filename;
    }
  }
  auto rel = CleanName(name);
  if (!rel) {
    Fail503(w, kStoreErr, rel.error().text);
    return;
  }
  const RootPlace root = PlaceOf(s.home);
  bool read_failed = false;
  auto done =
      StoreUpload(root, *rel, ExistsFlag(r, s.def_existsflag) == 0, r, file->second, read_failed);
  if (!done) {
    Fail503(w, read_failed ? kOpenErr : kStoreErr, done.error().text);
    return;
  }
  const std::string& reported = done->reported;
  const std::string stored = s.home + reported;
  const auto size = static_cast<std::int64_t>(file->second.size);
  const std::string copy =
      form->values.contains("copyfile") ? form->values["copyfile"].front() : "";
  if (!copy.empty()) {
    if (auto target = CleanName(ReplacePlaceholderForFileName(copy))) {
      CopyStored(root, *done, *target);
    }
  }
  // The form's names are the client's bytes: a CR LF among them would forge a log line.
  std::string names = "[";
  if (form_names != form->values.end()) {
    for (std::size_t i = 0; i < form_names->second.size(); ++i) {
      if (i > 0) names += ' ';
      foundation::AppendLineSafe(names, form_names->second[i]);
    }
  }
  names += "]";
  runtime::Log()->InfoTypef("upload", kStored, stored, size, names);
  foundation::SuperValue reply = foundation::NewSVObject();
  reply.SetKeyString("filename", reported);
  reply.SetKeyInt("filesize", size);
  reply.SetKeyString("fullname", stored);
  w.Header().set(boost::beast::http::field::content_type, "application/json");
  w.WriteHeader(200);
  w.Write(reply.AsJSONBytes(true));
}

// --- Upload
// ---------------------------------------------------------------------------------------

NetHttpUploadPlg::~NetHttpUploadPlg() = default;

std::string NetHttpUploadPlg::Pattern() const {
  std::lock_guard lk(mu_);
  return pattern_;
}

foundation::Status NetHttpUploadPlg::ReloadConf(const foundation::SuperValue& conf) {
  std::lock_guard lk(mu_);
  if (const std::string root = conf.StringByName("root", ""); !root.empty()) settings_.home = root;
  if (const std::int64_t max = conf.AsInt64("max-memory", 0); max > 0) settings_.max_size = max;
  const std::string pattern = conf.StringByName("pattern", "");
  if (!pattern.empty() && pattern != pattern_) {
    if (!pattern_.empty()) net::DefaultProjHttpServeMux().UnRegisterHandleFunc(pattern_);
    pattern_ = pattern;
  } else if (pattern_.empty()) {
    return {};
  } else {
    // Settings changed under the same route: the handler carries them, so it is replaced.
    net::DefaultProjHttpServeMux().UnRegisterHandleFunc(pattern_);
  }
  const UploadSettings s = settings_;
  // A process that ended mid-upload (killed, or stopped before its uploads were done) left its
  // temporary files; nobody holds them now, and nobody would ever remove them.
  if (cleaned_ != s.home) {
    foundation::RemoveLeftPartials(PlaceOf(s.home).folder);
    cleaned_ = s.home;
  }
  // Every request may store a file: each passes the control service's guard, before its body
  // (which may be large) is read.
  (void)net::DefaultProjHttpServeMux().RegisterHandler(
      pattern_, [s](net::HttpResponseWriter& w, net::HttpRequest& r) { ServeUpload(s, w, r); },
      net::AlwaysChangesState(net::HttpBodySize::kForm));
  return {};
}

runtime::NotifyResult NetHttpUploadPlg::OnObjectNotify(const std::any&, int op,
                                                       const std::any& conf) {
  return Notify(
      op, conf, [this](const foundation::SuperValue& c) { return ReloadConf(c); },
      [this] {
        std::lock_guard lk(mu_);
        if (!pattern_.empty()) net::DefaultProjHttpServeMux().UnRegisterHandleFunc(pattern_);
        pattern_.clear();
        Release();
      });
}

// --- File server
// ----------------------------------------------------------------------------------

NetHttpFileSvrPlugin::~NetHttpFileSvrPlugin() = default;

int NetHttpFileSvrPlugin::Registrations() const {
  std::lock_guard lk(mu_);
  return registrations_;
}

foundation::Status NetHttpFileSvrPlugin::ReloadConf(const foundation::SuperValue& conf) {
  std::lock_guard lk(mu_);
  std::string pattern = pattern_, path = path_, listtype = listtype_;
  bool listfiles = listfiles_;
  if (auto v = conf.StringByName("pattern", ""); !v.empty()) pattern = v;
  if (auto v = conf.StringByName("path", ""); !v.empty()) path = v;
  if (auto v = conf.StringByName("listtype", ""); !v.empty()) listtype = v;
  if (auto v = conf.StringByName("listfiles", ""); !v.empty()) listfiles = ParseBool(v);
  if (pattern == pattern_ && path == path_ && listtype == listtype_ && listfiles == listfiles_) {
    return {};
  }
  if (!pattern_.empty()) net::DefaultProjHttpServeMux().UnRegisterHandleFunc(pattern_);
  pattern_ = pattern;
  path_ = path;
  listtype_ = listtype;
  listfiles_ = listfiles;
  if (pattern_.empty()) return {};
  if (listtype_.empty()) listtype_ = "html";
  net::FileHandler fh;
  fh.Root = path_;
  fh.listtype = Lower(listtype_) == "json" ? 1 : 0;
  fh.ListFiles = listfiles_;
  const bool cross = allowcross_;
  fh.OnAcceptRequest = [cross](net::HttpResponseWriter& w, net::HttpRequest&) {
    if (cross) net::AllowCrossAccessSet(&w);
    return true;
  };
  runtime::Log()->InfoTypef(GetPlugID(), kFileSvrInfo, pattern_, path_, listtype_,
                            std::string(listfiles_ ? "true" : "false"));
  // Files are only read, whatever the method.
  (void)net::DefaultProjHttpServeMux().RegisterHandler(
      pattern_, net::StripPrefix(pattern_, fh.AsHandler()), net::ReadsOnly());
  ++registrations_;
  return {};
}

runtime::NotifyResult NetHttpFileSvrPlugin::OnObjectNotify(const std::any&, int op,
                                                           const std::any& conf) {
  return Notify(
      op, conf, [this](const foundation::SuperValue& c) { return ReloadConf(c); },
      [this] {
        std::lock_guard lk(mu_);
        if (!pattern_.empty()) net::DefaultProjHttpServeMux().UnRegisterHandleFunc(pattern_);
        pattern_.clear();
        Release();
      });
}

foundation::Result<runtime::ObjectOwner> CreateNetHttpUploadPlgFunc(runtime::CreateArgs args) {
  auto p = runtime::MakeOwner<NetHttpUploadPlg>();
  TakeIdArg(*p, args);
  return runtime::ObjectOwner(std::move(p));
}

foundation::Result<runtime::ObjectOwner> CreateNetHttpFileSvrPluginFunc(runtime::CreateArgs args) {
  auto p = runtime::MakeOwner<NetHttpFileSvrPlugin>();
  TakeIdArg(*p, args);
  return runtime::ObjectOwner(std::move(p));
}

}  // namespace plugin
