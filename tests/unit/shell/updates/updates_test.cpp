/*
 * Drives the updater end to end against a local HTTPS site, a real directory tree and an in-memory
 * app. A test publishes a manifest and a bundle with offer, calls check or install, then judges
 * the returned value or error, the files on disk, and in places the restart count, the events and
 * the paths the site was asked for. Each fixture test gets its own installation and site, while
 * the signing keys and the certificate are shared by the whole process. The fixture must have
 * handed a remote to the app before the updater runs, because the endpoint's base address comes
 * from there.
 */
#include "shell/updates/updater.hpp"

#include <sys/stat.h>

#include <random>

#include <gtest/gtest.h>

#include "platform/memory/memory_app.hpp"
#include "shell/remote.hpp"
#include "shell/updates/bundle.hpp"
#include "shell/updates/minisign.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"
#include "update_fixture.hpp"

namespace {

using core::Json;
using namespace update_test;

// The site matches replies by this exact path, and its last part equals the current_version the
// fixture sets, so the two have to change together.
constexpr const char* kEndpoint = "/api/app-updates/linux-x86_64/0.4.0";

// Made once: key pairs and the certificate take a moment with the real tools.
struct Shared {
  // Declared first because the signers and the certificate are built from its path, and it is
  // destroyed last, after they are gone.
  test_support::TempDir dir;
  Signer signer{dir.path() / "keys"};
  Signer stranger{dir.path() / "other-keys"};
  Certificate certificate{dir.path() / "tls"};
};
Shared& shared() {
  // Built on the first call and kept until the process exits, so tests may run in any order or
  // alone.
  static Shared s;
  return s;
}

// Member order matters: app and installed take their paths from dir, and the constructor body
// needs app and site ready before it can call use_remote.
struct UpdatesTest : ::testing::Test {
  test_support::TempDir dir;
  platform::memory::MemoryApp app{dir.path() / "app"};
  HttpsService site{shared().certificate};
  updates::Settings settings;
  fs::path installed = dir.path() / "opt" / "zephrin";

  UpdatesTest() {
    settings.pubkey = shared().signer.pubkey();
    settings.current_version = "0.4.0";
    settings.executable = installed / "zephrin-desktop";
    // The client is given the very certificate the site serves with, so that its TLS check can
    // succeed.
    settings.ca_file = shared().certificate.cert.string();
    fs::create_directories(installed / "lib");
    write_text(installed / "zephrin-desktop", "old program");
    write_text(installed / "lib" / "old.so", "old library");
    use_remote(site.base());
  }
  // This body runs before any member is destroyed, so the remote is swapped for an empty pointer
  // while app and site still exist.
  ~UpdatesTest() override { app.manage(std::shared_ptr<remote::Remote>()); }

  void use_remote(const std::string& base) { app.manage(remote::Remote::create(app, base)); }

  // Offers `version` with a bundle served at /bundle.zip.
  std::string offer(const std::string& version, const std::string& bundle, const std::string& signature,
                    std::optional<std::string> notes = "Faster downloads.", bool chunked = false) {
    Json manifest = {{"version", version}, {"pub_date", "2026-12-01T00:00:00Z"}};
    // With nullopt the key is left out of the manifest altogether, which check must report as a
    // null note rather than as an error.
    if (notes) manifest["notes"] = *notes;
    // The second platform is a decoy: no reply is set for /wrong.zip and its signature is junk, so
    // picking the wrong entry makes an install fail.
    manifest["platforms"] = {{"linux-x86_64", {{"url", site.base() + "/bundle.zip"}, {"signature", signature}}},
                             {"linux-aarch64", {{"url", site.base() + "/wrong.zip"}, {"signature", "x"}}}};
    site.reply(kEndpoint, {200, manifest.dump()});
    site.reply("/bundle.zip", {200, bundle, chunked});
    return bundle;
  }
  // lib/old.so is missing on purpose: an install that merged files instead of replacing the
  // directory would leave the old library behind.
  std::string new_bundle() {
    return make_bundle({{"zephrin-desktop", "new program", 0755}, {"lib/new.so", "new library", 0644}});
  }
  std::vector<fs::path> beside_installation() {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(installed.parent_path())) names.push_back(entry.path().filename());
    return names;
  }
  // Besides the old contents, this demands that zephrin is the only entry in its parent directory,
  // so a leftover staging or backup directory also counts as damage.
  bool old_installation_intact() {
    return read_text(installed / "zephrin-desktop") == "old program" &&
           read_text(installed / "lib" / "old.so") == "old library" &&
           beside_installation() == std::vector<fs::path>{"zephrin"};
  }
};

TEST_F(UpdatesTest, NothingOffered) {
  struct Case {
    int status;
    const char* version;  // offered by a 200 answer
  };
  // None of these is newer than 0.4.0. In semantic versioning 0.4.0-rc.1 comes before 0.4.0, and
  // the build part of 0.4.0+build.7 does not count in the ordering.
  const Case cases[] = {{204, nullptr}, {200, "0.4.0"}, {200, "0.3.9"}, {200, "0.4.0-rc.1"}, {200, "0.4.0+build.7"}};
  for (const auto& c : cases) {
    if (c.version) {
      offer(c.version, new_bundle(), shared().signer.sign(new_bundle()));
    } else {
      site.reply(kEndpoint, {204, ""});
    }
    auto checked = updates::check(app, settings);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, Json(nullptr)) << (c.version ? c.version : "204");
    EXPECT_EQ(updates::install(app, settings).error(), "Zephrin is up to date.");
  }
  // Five cases, each with one check and one install, make ten requests. All went to the endpoint,
  // so install asks again by itself and stops before fetching the bundle.
  EXPECT_EQ(site.requests().size(), 10u);
  for (const auto& path : site.requests()) EXPECT_EQ(path, kEndpoint);
  EXPECT_TRUE(old_installation_intact());
  EXPECT_EQ(app.restarts(), 0);
}

TEST_F(UpdatesTest, OfferedVersionWithAndWithoutNotes) {
  // The text "sig" is no real signature, yet check still reports the version: signatures are
  // judged only during install.
  offer("0.5.0", new_bundle(), "sig");
  auto checked = updates::check(app, settings);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(core::compact(*checked), R"({"version":"0.5.0","currentVersion":"0.4.0","notes":"Faster downloads."})");

  // A prerelease can still be an upgrade: 0.4.1-beta.2 ranks above 0.4.0 because its patch number
  // is higher.
  offer("0.4.1-beta.2", new_bundle(), "sig", std::nullopt);
  EXPECT_EQ(core::compact(*updates::check(app, settings)),
            R"({"version":"0.4.1-beta.2","currentVersion":"0.4.0","notes":null})");
}

TEST_F(UpdatesTest, FailedChecks) {
  // Every answer here must end in the same error from both calls. The manifest with two version
  // keys is refused although either value would be newer than 0.4.0, and the redirect counts as a
  // failure.
  const std::pair<int, std::string> cases[] = {
      {500, ""},
      {200, "not json"},
      {200, R"({"version":"0.5.0"})"},                                             // no platforms
      {200, R"({"version":"0.5.0","platforms":{"linux-aarch64":{"url":"u","signature":"s"}}})"},
      {200, R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"u"}}})"},
      {200, R"({"version":"five","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})"},
      {200, R"({"version":"0.5.0","version":"0.6.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})"},
      {302, ""},
      {404, ""},
  };
  for (const auto& [status, body] : cases) {
    site.reply(kEndpoint, {status, body});
    EXPECT_EQ(updates::check(app, settings).error(), updates::kCannotCheck) << status << " " << body;
    EXPECT_EQ(updates::install(app, settings).error(), updates::kCannotCheck) << status << " " << body;
  }
  // Swaps the leading "http" for "https", so the address passes the scheme rule and the failure
  // comes from the connection itself.
  use_remote(test_support::TestService::unreachable_base().replace(0, 4, "https"));
  EXPECT_EQ(updates::check(app, settings).error(), updates::kCannotCheck);
}

TEST_F(UpdatesTest, OnlyHttpsEndpointsAreAsked) {
  test_support::TestService plain;
  use_remote(plain.base());
  std::string expected = "The update endpoint must use https: " + plain.base() + updates::kEndpointPath;
  EXPECT_EQ(updates::check(app, settings).error(), expected);
  EXPECT_EQ(updates::install(app, settings).error(), expected);
  // The scheme is refused before anything is sent, so the plain service sees no request even from
  // install.
  EXPECT_EQ(plain.requests().size(), 0u);

  // A key that is no minisign key: the updater cannot be set up, nothing is asked.
  use_remote(site.base());
  settings.pubkey = "bm90IGEga2V5";
  EXPECT_EQ(updates::check(app, settings).error(), "The update key is not a minisign public key.");
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(UpdatesTest, InstallsAVerifiedBundleAndRestarts) {
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "no Content-Length" : "with Content-Length");
    // The first round leaves the new version in place, so the old tree is rebuilt from nothing for
    // the second.
    fs::remove_all(installed);
    fs::create_directories(installed / "lib");
    write_text(installed / "zephrin-desktop", "old program");
    write_text(installed / "lib" / "old.so", "old library");
    // An unusual mode, set explicitly so the umask has no say; the check at the end of the file
    // assertions shows that the replaced directory keeps it.
    chmod(installed.c_str(), 0750);
    std::string bundle(200000, '\0');  // incompressible, so the download comes in several pieces
    // The fixed seed gives the same bytes on every run.
    std::mt19937 random(7);
    for (char& c : bundle) c = static_cast<char>(random());
    // The random bytes go in as the content of share/big.bin, and from here on bundle holds the
    // whole archive, whose size the progress events are compared with.
    bundle = make_bundle({{"zephrin-desktop", "new program", 0755}, {"lib/new.so", "new library", 0644},
                          {"share/big.bin", bundle, 0600}});
    // The app lives through both rounds, so restarts and events pile up and each round looks only
    // at what it added.
    int restarts = app.restarts();
    auto events_before = app.events().size();
    offer("1.0.0", bundle, shared().signer.sign(bundle), "n", chunked);

    auto result = updates::install(app, settings);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(app.restarts(), restarts + 1);
    EXPECT_EQ(read_text(installed / "zephrin-desktop"), "new program");
    EXPECT_EQ(read_text(installed / "lib" / "new.so"), "new library");
    EXPECT_FALSE(fs::exists(installed / "lib" / "old.so"));
    EXPECT_EQ(beside_installation(), std::vector<fs::path>{"zephrin"});
    struct stat st {};
    ASSERT_EQ(stat((installed / "zephrin-desktop").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat((installed / "share" / "big.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(installed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);

    auto events = app.events();
    events.erase(events.begin(), events.begin() + static_cast<long>(events_before));
    // At least two events are needed to show that progress is reported during the download and not
    // just once at its end.
    ASSERT_GE(events.size(), 2u);
    std::uint64_t last = 0;
    for (const auto& e : events) {
      EXPECT_EQ(e.target, std::nullopt);
      EXPECT_EQ(e.event, "update-download");
      ASSERT_EQ(e.payload.size(), 2u);
      EXPECT_EQ(e.payload.begin().key(), "received");
      // Starting from 0, this makes each count positive and strictly larger than the one before,
      // so a repeated value fails.
      EXPECT_GT(e.payload["received"].get<std::uint64_t>(), last);
      last = e.payload["received"].get<std::uint64_t>();
      if (chunked) {
        EXPECT_EQ(e.payload["total"], Json(nullptr));
      } else {
        EXPECT_EQ(e.payload["total"], Json(bundle.size()));
      }
    }
    EXPECT_EQ(last, bundle.size());
  }
}

TEST_F(UpdatesTest, LegacySignaturesAreAccepted) {
  std::string bundle = new_bundle();
  // The second argument asks for the legacy form, in which minisign signs the file's bytes
  // directly instead of their hash.
  offer("0.4.1", bundle, shared().signer.sign(bundle, true));
  auto result = updates::install(app, settings);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_text(installed / "zephrin-desktop"), "new program");
}

TEST_F(UpdatesTest, NothingIsInstalledWithoutAGoodSignatureOrBundle) {
  std::string bundle = new_bundle();
  std::string good = shared().signer.sign(bundle);
  std::string tampered = bundle;
  // Flips one bit in the middle and keeps the length, so only the signature can reveal the change.
  tampered[tampered.size() / 2] ^= 1;
  struct Case {
    std::string served;
    std::string signature;
    std::string why;
  };
  // Where a bundle is written out twice, once to serve and once to sign, make_bundle must yield
  // identical bytes both times; otherwise the case would end in a signature mismatch instead of
  // its own reason. Those later cases carry good signatures so that they get past verification to
  // the archive checks.
  const Case cases[] = {
      {tampered, good, "the update's signature does not match its content"},
      {bundle, shared().stranger.sign(bundle), "the update was signed with a different key"},
      {bundle, "", "the update's signature is not a minisign signature"},
      {bundle, "untrusted comment: x\n!!!\ntrusted comment: y\nzzz\n", "the update's signature is not a minisign signature"},
      {make_bundle({{"lib/new.so", "new library"}}), shared().signer.sign(make_bundle({{"lib/new.so", "new library"}})),
       "the update bundle has no zephrin-desktop"},
      {make_bundle({{"../escape", "x"}, {"zephrin-desktop", "p"}}),
       shared().signer.sign(make_bundle({{"../escape", "x"}, {"zephrin-desktop", "p"}})),
       "the update bundle holds an unsafe name: ../escape"},
      {"not a zip", shared().signer.sign("not a zip"), "the update bundle is not a readable archive: "},
  };
  for (const auto& c : cases) {
    offer("0.9.0", c.served, c.signature);
    auto result = updates::install(app, settings);
    ASSERT_FALSE(result);
    // rfind with position 0 tests for a prefix, which lets the last case leave open the detail
    // that follows its colon.
    EXPECT_EQ(result.error().rfind(std::string(updates::kNotInstalled) + c.why, 0), 0u) << result.error();
    EXPECT_TRUE(old_installation_intact()) << c.why;
    // An entry named ../escape, unpacked in a directory beside the installation, would land here.
    EXPECT_FALSE(fs::exists(installed.parent_path() / "escape"));
  }
  // The trusted comment is signed too.
  std::string forged = good;
  auto at = forged.find("trusted comment: zephrin test");
  // The 29 characters replaced and their substitute are equally long, so only the comment's
  // wording changes and the signature of the bundle itself stays good.
  forged.replace(at, 29, "trusted comment: zephrin best");
  offer("0.9.0", bundle, forged);
  EXPECT_EQ(updates::install(app, settings).error(),
            std::string(updates::kNotInstalled) + "the update signature's trusted comment does not verify");
  // A download that fails.
  offer("0.9.0", bundle, good);
  // Set after offer, so it takes the place of the good bundle reply while the manifest stays
  // valid.
  site.reply("/bundle.zip", {503, "busy"});
  EXPECT_EQ(updates::install(app, settings).error(),
            std::string(updates::kNotInstalled) + "the download answered with status 503");
  EXPECT_TRUE(old_installation_intact());
  EXPECT_EQ(app.restarts(), 0);
}

TEST(UpdateKey, ReadsTheBase64OfAPublicKeyFile) {
  auto key = updates::read_public_key(shared().signer.pubkey());
  ASSERT_TRUE(key);
  // 152 base64 characters are 38 groups of four, which stand for a key file of 112 to 114 bytes.
  EXPECT_EQ(shared().signer.pubkey().size(), 152u);
  // Being well-formed base64 is not enough: the last two strings are, and they are still refused.
  for (const char* bad : {"", "!!!!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKRWQ=", "aGVsbG8KaGVsbG8K"}) {
    EXPECT_FALSE(updates::read_public_key(bad)) << bad;
  }
  // The key this build verifies updates with.
  EXPECT_TRUE(updates::read_public_key(updates::Settings::of_this_build().pubkey));
  // Tied to the build's own version, so raising that version means changing this line too.
  EXPECT_EQ(updates::Settings::of_this_build().current_version, "0.4.0");
}

}  // namespace
