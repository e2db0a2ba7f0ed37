#pragma once
// What the update tests share: a throwaway minisign key pair and TLS
// certificate made with the real tools, bundles built with libzip, and an
// HTTPS loopback service that plays the update endpoint and download host.
#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace update_test {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

inline void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A minisign key pair in `dir`; `pubkey()` is the Base64 of the public-key file.
struct Signer {
  fs::path dir;
  explicit Signer(fs::path d) : dir(std::move(d)) {
    fs::create_directories(dir);
    run("minisign -G -W -f -p '" + (dir / "pub.key").string() + "' -s '" + (dir / "sec.key").string() + "'");
  }
  std::string pubkey() const {
    std::string file = read_text(dir / "pub.key");
    std::string out(sodium_base64_encoded_len(file.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.find('\0'));
    return out;
  }
  // The text of the signature file of `bytes`; `legacy` signs the bytes
  // themselves instead of their BLAKE2b-512 digest.
  std::string sign(const std::string& bytes, bool legacy = false, const std::string& comment = "zephrin test") const {
    fs::path file = dir / "signed.bin";
    write_text(file, bytes);
    fs::remove(dir / "signed.bin.minisig");
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + (dir / "sec.key").string() + "' -t '" + comment +
        "' -m '" + file.string() + "'");
    return read_text(dir / "signed.bin.minisig");
  }
};

struct BundleFile {
  std::string name;
  std::string bytes;  // a link's target when `link`
  unsigned mode = 0644;
  bool link = false;
};

inline std::string make_bundle(const std::vector<BundleFile>& files) {
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, nullptr);
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, nullptr);
  for (const auto& f : files) {
    zip_source_t* src = zip_source_buffer(za, f.bytes.data(), f.bytes.size(), 0);
    zip_int64_t index = zip_file_add(za, f.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     ((f.link ? 0120000u : 0100000u) | f.mode) << 16);
  }
  zip_close(za);
  zip_source_open(out);
  zip_source_seek(out, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  zip_source_read(out, bytes.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

// Everything under `root` (itself included) by relative path: the kind, the
// permission bits, and a file's bytes or a link's target. Links are not
// followed.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  auto note = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    char bits[8];
    std::snprintf(bits, sizeof bits, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    std::string entry;
    if (S_ISLNK(st.st_mode)) {
      entry = "link -> " + fs::read_symlink(path).string();
    } else if (S_ISDIR(st.st_mode)) {
      entry = std::string("folder ") + bits;
    } else {
      entry = std::string("file ") + bits + " " + read_text(path);
    }
    tree[path.lexically_relative(root).string()] = entry;
  };
  note(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) note(e.path());
  return tree;
}

// A self-signed certificate for 127.0.0.1, made at test time.
struct Certificate {
  fs::path cert, key;
  explicit Certificate(const fs::path& dir) : cert(dir / "cert.pem"), key(dir / "key.pem") {
    fs::create_directories(dir);
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout '" + key.string() + "' -out '" + cert.string() + "'");
  }
};

// The HTTPS service: scripted answers by path, every request recorded.
class HttpsService {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool chunked = false;  // no Content-Length
    // Answers nothing (stall_head), or sends the head and the first half of
    // the body (stall_body), then waits until the service stops.
    bool stall_head = false;
    bool stall_body = false;
    // Sends chunks with no end, until the service stops or the client goes.
    bool endless = false;
  };

  explicit HttpsService(const Certificate& c) : server_(c.cert.c_str(), c.key.c_str()) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::lock_guard lock(m_);
        requests_.push_back(req.path);
        if (req.has_header("Cookie")) with_cookies_.push_back(req.path);
        auto it = replies_.find(req.path);
        if (it == replies_.end()) {
          res.status = 404;
          return;
        }
        reply = it->second;
      }
      if (reply.stall_head) {
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
      }
      res.status = reply.status;
      if (reply.stall_body) {
        auto body = std::make_shared<std::string>(reply.body);
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) return sink.write(body->data(), body->size() / 2);
                                   while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                   return false;
                                 });
      } else if (reply.endless) {
        res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
          static const std::string block(64 * 1024, 'e');
          return !stopping_ && sink.write(block.data(), block.size());
        });
      } else if (reply.chunked) {
        auto body = std::make_shared<std::string>(reply.body);
        res.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
          if (offset < body->size()) {
            sink.write(body->data() + offset, std::min<std::size_t>(1000, body->size() - offset));
          } else {
            sink.done();
          }
          return true;
        });
      } else if (!reply.body.empty()) {
        res.set_content(reply.body, "application/octet-stream");
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HttpsService() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  void reply(const std::string& path, Reply r) {
    std::lock_guard lock(m_);
    replies_[path] = std::move(r);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(m_);
    return requests_;
  }
  // The paths of the requests that came with a Cookie header.
  std::vector<std::string> with_cookies() {
    std::lock_guard lock(m_);
    return with_cookies_;
  }

 private:
  httplib::SSLServer server_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requests_;
  std::vector<std::string> with_cookies_;
};

}  // namespace update_test
