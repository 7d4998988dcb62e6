#include "plugin/http_upload_plugin.h"

#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/gofmt.h"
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
constexpr std::string_view kStoreErr = "存储文件异常:%s";
constexpr std::string_view kStored = "存储文件:%s, 文件大小:%d, filenames:%s";
constexpr std::string_view kOutsideRoot = "文件名超出存储目录";
constexpr std::string_view kFileSvrInfo = "pattern:[%s], path:[%s], listtype:%s, listfiles:%s";
constexpr std::size_t kWriteChunk = 1024;
constexpr int kRandomNameDigits = 24;

struct FilePart {
  std::string filename;
  std::string_view data;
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

// Parses a multipart/form-data body; file parts point into the body.
foundation::Result<Form> ParseForm(std::string_view content_type, std::string_view body) {
  if (!Lower(content_type).starts_with("multipart/")) {
    return foundation::Fail(std::string("request Content-Type isn't multipart/form-data"));
  }
  const std::string boundary = HeaderParam(content_type, "boundary");
  if (boundary.empty()) return foundation::Fail(std::string("no multipart boundary param"));
  const std::string delim = "--" + boundary;
  std::size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return foundation::Fail(std::string("multipart: NextPart: EOF"));
  Form form;
  while (true) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") return form;
    if (body.substr(pos, 2) != "\r\n") return foundation::Fail(std::string("multipart: bad delimiter"));
    pos += 2;
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return foundation::Fail(std::string("multipart: unexpected EOF"));
    const std::string_view head = body.substr(pos, head_end - pos);
    const auto next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string_view::npos) return foundation::Fail(std::string("multipart: unexpected EOF"));
    const std::string_view data = body.substr(head_end + 4, next - head_end - 4);
    std::string disposition;
    std::size_t line_start = 0;
    while (line_start <= head.size()) {
      auto line_end = head.find("\r\n", line_start);
      if (line_end == std::string_view::npos) line_end = head.size();
      const std::string_view line = head.substr(line_start, line_end - line_start);
      if (Lower(line).starts_with("content-disposition:")) disposition = std::string(line.substr(20));
      line_start = line_end + 2;
    }
    const std::string name = HeaderParam(disposition, "name");
    const bool has_filename = Lower(disposition).find("filename=") != std::string::npos;
    if (has_filename) {
      form.files.try_emplace(name, FilePart{HeaderParam(disposition, "filename"), data});
    } else {
      form.values[name].emplace_back(data);
    }
    pos = next + 2;
  }
}

// The root as a canonical folder (made when missing).
fs::path CanonicalRoot(const std::string& home) {
  std::error_code ec;
  fs::path root = home.empty() ? fs::current_path(ec) : fs::path(home);
  if (!home.empty() && home.back() != '/') root = root.parent_path();
  if (root.empty()) root = fs::current_path(ec);
  fs::create_directories(root, ec);
  return fs::weakly_canonical(root, ec);
}

// The stored path of a name relative to the root, or why it is refused. Symbolic links on
// the way are resolved before the check, so a link cannot lead out of the root either.
foundation::Result<fs::path> InsideRoot(const std::string& home, std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.empty() || name.front() == '/' ||
      (name.size() > 1 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))) {
    return foundation::Fail(std::string(kOutsideRoot));
  }
  const fs::path rel = fs::path(name).lexically_normal();
  if (rel.empty() || *rel.begin() == ".." || rel.filename().empty()) {
    return foundation::Fail(std::string(kOutsideRoot));
  }
  const fs::path root = CanonicalRoot(home);
  std::error_code ec;
  const fs::path full = fs::weakly_canonical(fs::path(home + name), ec);
  if (ec) return foundation::Fail(ec.message());
  const auto [r_end, f_it] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
  if (r_end != root.end() || f_it == full.end()) return foundation::Fail(std::string(kOutsideRoot));
  return fs::path(home + rel.generic_string());
}

std::string FreeName(const fs::path& path) {
  const fs::path folder = path.parent_path();
  const std::string stem = path.stem().string();
  const std::string ext = path.extension().string();
  for (int i = 1;; ++i) {
    fs::path next = folder / (stem + foundation::Sprintf(".%d%s", i, ext));
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(next, ec))) return next.generic_string();
  }
}

foundation::Status WriteFile(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return foundation::Fail(std::string("open ") + path.string() + ": cannot create");
  for (std::size_t off = 0; off < data.size(); off += kWriteChunk) {
    out.write(data.data() + off,
              static_cast<std::streamsize>(std::min(kWriteChunk, data.size() - off)));
  }
  out.flush();
  if (!out) return foundation::Fail(std::string("write ") + path.string() + ": failed");
  return {};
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
runtime::NotifyResult Notify(int op, const std::any& conf, F reload, const std::function<void()>& release) {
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
  if (static_cast<std::int64_t>(r.body.size()) > s.max_size) {
    Fail503(w, kParseErr, "multipart: message too large");
    return;
  }
  auto form = ParseForm(r.Header("Content-Type"), r.body);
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
      if (name.empty()) name = foundation::Sprintf("%s.tmp", foundation::RandHexString(kRandomNameDigits));
    } else {
      name = file->second.filename;
    }
  }
  auto path = InsideRoot(s.home, name);
  if (!path) {
    Fail503(w, kStoreErr, path.error().text);
    return;
  }
  std::error_code ec;
  fs::create_directories(path->parent_path().empty() ? fs::path(".") : path->parent_path(), ec);
  std::string stored = path->generic_string();
  if (fs::exists(fs::symlink_status(*path, ec)) && ExistsFlag(r, s.def_existsflag) == 0) {
    stored = FreeName(*path);
  }
  if (auto st = WriteFile(stored, file->second.data); !st) {
    Fail503(w, kStoreErr, st.error().text);
    return;
  }
  const std::string reported = stored.substr(std::min(s.home.size(), stored.size()));
  const auto size = static_cast<std::int64_t>(file->second.data.size());
  const std::string copy = form->values.contains("copyfile") ? form->values["copyfile"].front() : "";
  if (!copy.empty()) {
    if (auto target = InsideRoot(s.home, ReplacePlaceholderForFileName(copy))) {
      fs::create_directories(target->parent_path().empty() ? fs::path(".") : target->parent_path(), ec);
      fs::remove(*target, ec);
      fs::copy_file(stored, *target, ec);
    }
  }
  std::string names = "[";
  if (form_names != form->values.end()) {
    for (std::size_t i = 0; i < form_names->second.size(); ++i) {
      names += (i ? " " : "") + form_names->second[i];
    }
  }
  names += "]";
  runtime::Log()->InfoTypef("upload", kStored, stored, size, names);
  foundation::SuperValue reply = foundation::NewSVObject();
  reply.SetKeyString("filename", reported);
  reply.SetKeyInt("filesize", size);
  reply.SetKeyString("fullname", s.home + reported);
  w.Header().set(boost::beast::http::field::content_type, "application/json");
  w.WriteHeader(200);
  w.Write(reply.AsJSONBytes(true));
}

// --- Upload ---------------------------------------------------------------------------------------

NetHttpUploadPlg::~NetHttpUploadPlg() = default;

std::string NetHttpUploadPlg::Pattern() const {
  std::lock_guard lk(mu_);
  return pattern_;
}

foundation::Status NetHttpUploadPlg::ReloadConf(const foundation::SuperValue& conf) {
  std::lock_guard lk(mu_);
  if (const std::string root = conf.StringByName("root", ""); !root.empty()) settings_.home = root;
  if (const std::int64_t max = conf.AsInt64("max-size", 0); max > 0) settings_.max_size = max;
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
  (void)net::DefaultProjHttpServeMux().RegisterHandler(
      pattern_, [s](net::HttpResponseWriter& w, net::HttpRequest& r) { ServeUpload(s, w, r); });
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

// --- File server ----------------------------------------------------------------------------------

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
  (void)net::DefaultProjHttpServeMux().RegisterHandler(pattern_,
                                                       net::StripPrefix(pattern_, fh.AsHandler()));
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

foundation::Result<runtime::ObjectPtr> CreateNetHttpUploadPlgFunc(runtime::CreateArgs args) {
  auto p = std::make_shared<NetHttpUploadPlg>();
  TakeIdArg(*p, args);
  return runtime::ObjectPtr(std::move(p));
}

foundation::Result<runtime::ObjectPtr> CreateNetHttpFileSvrPluginFunc(runtime::CreateArgs args) {
  auto p = std::make_shared<NetHttpFileSvrPlugin>();
  TakeIdArg(*p, args);
  return runtime::ObjectPtr(std::move(p));
}

}  // namespace plugin
