#include "account/updates/updater.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "account/updates/installation.hpp"
#include "account/updates/minisign.hpp"
#include "account/updates/restart_guard.hpp"
#include "account/updates/trial.hpp"
#include "commands/dispatcher.hpp"
#include "platform/memory/memory_app.hpp"
#include "platform/successor.hpp"
#include "remote/remote.hpp"
#include "support/process_limits.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"
#include "update_fixture.hpp"

namespace {

using core::Json;
using namespace update_test;

// The version in this path must agree with `settings.current_version` in the fixture. Otherwise
// the service finds no scripted reply and answers 404, which a check reports as a failure.
constexpr const char* kEndpoint = "/api/app-updates/linux-x86_64/0.4.0";
constexpr const char* kMarker = updates::kInstallationMarker;

// Made once: key pairs and the certificate take a moment with the real tools.
struct Shared {
  // Declared first because the members below write into it while they are made. It is also
  // destroyed last.
  test_support::TempDir dir;
  Signer signer{dir.path() / "keys"};
  // A real key pair whose public half is not given to the updater. Its signatures are well formed
  // but come from the wrong key.
  Signer stranger{dir.path() / "other-keys"};
  Certificate certificate{dir.path() / "tls"};
};
Shared& shared() {
  static Shared s;
  return s;
}

// A remote whose session jar has been read: the read runs in the background
// on the app's keychain, which must outlive it.
std::shared_ptr<remote::Remote> loaded_remote(platform::App& app, const std::string& base) {
  auto remote = remote::Remote::create(app, base, "");
  (void)remote->jar().entries();
  return remote;
}

// Members are made in the order declared and destroyed in reverse, so the folder comes before the
// app and outlives it.
struct UpdatesTest : ::testing::Test {
  test_support::TempDir dir;
  platform::memory::MemoryApp app{dir.path() / "app"};
  HttpsService site{shared().certificate};
  updates::Settings settings;
  // Snapshots start here and not at `installed`, so a staging folder or record left beside the
  // installation also breaks the comparison.
  fs::path root = dir.path() / "opt";  // the installation and everything beside it
  fs::path installed = root / "zephrin";
  std::map<std::string, std::string> before;

  // The updater finds the folder to replace from `executable`, and `ca_file` lets it accept the
  // self-signed certificate of the service.
  UpdatesTest() {
    settings.pubkey = shared().signer.pubkey();
    settings.current_version = "0.4.0";
    settings.executable = installed / "zephrin-desktop";
    settings.ca_file = shared().certificate.cert.string();
    make_old_installation();
    use_remote(site.base());
  }
  // The body runs before the members are destroyed, so the remote is let go while the app and its
  // keychain still exist.
  ~UpdatesTest() override { app.manage(std::shared_ptr<remote::Remote>()); }

  // The tree holds an executable file, a nested library and a link, so a lost mode, file or link
  // target shows up in the snapshot. The marker is what allows the folder to be replaced.
  void make_old_installation() {
    fs::create_directories(installed / "lib");
    write_text(installed / "zephrin-desktop", "old program");
    // A newly written file has no execute bit, so it is set here.
    fs::permissions(installed / "zephrin-desktop", fs::perms(0755));
    write_text(installed / "lib" / "old.so", "old library");
    fs::create_symlink("old.so", installed / "lib" / "current.so");
    write_text(installed / kMarker, "old marker");
    // Must stay last: a snapshot taken earlier would miss files, and later comparisons would fail.
    before = snapshot(root);
  }

  void use_remote(const std::string& base) { app.manage(loaded_remote(app, base)); }

  // The error of an install call; the two other outcomes are named.
  std::string install_error(platform::App& on) {
    // The result has two layers. An empty optional means that the install succeeded and the
    // restart is under way; otherwise it holds the answer for the caller, which is an error when
    // the install failed.
    auto answer = updates::install(on, settings);
    if (!answer) return "(no answer)";
    if (*answer) return "(answered " + core::compact(**answer) + ")";
    return answer->error();
  }
  std::string install_error() { return install_error(app); }

  // Offers `version` with a bundle served at /bundle.zip.
  std::string offer(const std::string& version, const std::string& bundle, const std::string& signature,
                    std::optional<std::string> notes = "Faster downloads.", bool chunked = false) {
    Json manifest = {{"version", version}, {"pub_date", "2026-12-01T00:00:00Z"}};
    // Without notes the key is left out altogether rather than written as null.
    if (notes) manifest["notes"] = *notes;
    // The second platform points to a path with no scripted reply, so an updater that picked the
    // wrong entry would get a 404 and leave /wrong.zip in the request list.
    manifest["platforms"] = {{"linux-x86_64", {{"url", site.base() + "/bundle.zip"}, {"signature", signature}}},
                             {"linux-aarch64", {{"url", site.base() + "/wrong.zip"}, {"signature", "x"}}}};
    site.reply(kEndpoint, {200, manifest.dump()});
    // A later offer overwrites both replies, so a test can go through several offers on one
    // service. A test that wants another answer for the bundle has to script it after this call.
    site.reply("/bundle.zip", {200, bundle, chunked});
    return bundle;
  }
  // The bundle has lib/new.so but no lib/old.so, and its marker has a different text. A folder
  // that was merged instead of replaced can thus be told apart.
  std::string new_bundle() {
    return make_bundle({{"zephrin-desktop", "new program", 0755},
                        {"lib/new.so", "new library", 0644},
                        {kMarker, "new marker", 0644}});
  }
  // The order of a directory listing is unspecified, so a caller that compares the names has to
  // sort them.
  std::vector<fs::path> beside_installation() {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(installed.parent_path())) names.push_back(entry.path().filename());
    return names;
  }
  // After a successful install: the previous installation is kept beside the
  // new one, named for the guard that this process becomes at its end, with
  // the update's record that names it, and nothing else is there. The
  // guard's part is done here: both are removed.
  void previous_kept_for_the_guard(platform::App& on, const std::string& old_program = "old program") {
    // A successful install leaves this state on the app. A failed assertion in this helper returns
    // from the helper alone, and the calling test goes on.
    auto restarting = on.state<updates::Restarting>();
    ASSERT_TRUE(restarting);
    EXPECT_EQ(restarting->installed, installed);
    EXPECT_EQ(restarting->program_name, "zephrin-desktop");
    EXPECT_EQ(restarting->previous.parent_path(), installed.parent_path());
    EXPECT_EQ(read_text(restarting->previous / "zephrin-desktop"), old_program);
    auto record = updates::load_trial_record(installed);
    ASSERT_TRUE(record && *record);
    // The record holds the bare folder name, while the state holds the full path.
    EXPECT_EQ((*record)->previous, restarting->previous.filename());
    // The new version is still on trial at this point, so nothing has confirmed it yet.
    EXPECT_FALSE((*record)->confirmed);
    // The inode is that of the folder now standing at the installed path. It ties the record to
    // the new installation and not to the previous one, which has been moved aside.
    EXPECT_EQ(updates::folder_inode(installed), (*record)->inode) << "the record names another folder";
    auto names = beside_installation();
    std::sort(names.begin(), names.end());
    // Exactly three names are allowed, so a leftover staging folder or download would fail here.
    // Both lists are sorted because the previous folder's name differs from run to run.
    auto expected = std::vector<fs::path>{"zephrin", restarting->previous.filename(), ".zephrin-update.json"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    fs::remove_all(restarting->previous);
    updates::remove_trial_record(installed);
  }
  // The installation and its surroundings are byte for byte as before.
  bool old_installation_intact() { return snapshot(root) == before; }
  // The new program, started for real from the installation.
  void start_for_real(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // The lambda reads `settings.executable` when it is called, so it starts whatever stands at
    // that path after the swap.
    app.successor = [this, limit] {
      return platform::start_successor(settings.executable, {settings.executable.string()}, limit);
    };
  }
};

TEST_F(UpdatesTest, NothingOffered) {
  struct Case {
    int status;
    const char* version;  // offered by a 200 answer
  };
  // A 204 means no update. The others are not newer than 0.4.0: the same version, an older one, a
  // pre-release, which ranks below its release, and build metadata, which does not count in the
  // order.
  const Case cases[] = {{204, nullptr}, {200, "0.4.0"}, {200, "0.3.9"}, {200, "0.4.0-rc.1"}, {200, "0.4.0+build.7"}};
  for (const auto& c : cases) {
    if (c.version) {
      offer(c.version, new_bundle(), shared().signer.sign(new_bundle()));
    } else {
      site.reply(kEndpoint, {204, ""});
    }
    auto checked = updates::check(app, settings);
    ASSERT_TRUE(checked) << checked.error();
    // A null value is a successful check that found nothing, as opposed to an error.
    EXPECT_EQ(*checked, Json(nullptr)) << (c.version ? c.version : "204");
    EXPECT_EQ(install_error(), "Zephrin is up to date.");
  }
  // Five cases with one check and one install each make ten requests. As all of them went to the
  // endpoint, no bundle was fetched.
  EXPECT_EQ(site.requests().size(), 10u);
  for (const auto& path : site.requests()) EXPECT_EQ(path, kEndpoint);
  EXPECT_TRUE(old_installation_intact());
  EXPECT_EQ(app.successors_started(), 0);
}

// The updater's requests go out on the application's client, but the
// session's cookies never go with them.
TEST_F(UpdatesTest, TheUpdatersRequestsCarryNoSessionCookies) {
  // The cookie is set for the address of the service itself, so a request that used the session's
  // jar would carry it.
  app.state<remote::Remote>()->jar().set_cookies({"sid=s3cret"}, site.base());
  // The foreign signature stops the install after its download, so both kinds of request are made
  // without a restart.
  std::string bundle = offer("0.5.0", new_bundle(), shared().stranger.sign(new_bundle()));
  ASSERT_TRUE(updates::check(app, settings));
  EXPECT_EQ(install_error(), std::string(updates::kNotInstalled) + "the update was signed with a different key");
  // The install asks the endpoint again instead of reusing the answer of the check, and then
  // fetches the bundle.
  EXPECT_EQ(site.requests(), (std::vector<std::string>{kEndpoint, kEndpoint, "/bundle.zip"}));
  EXPECT_TRUE(site.with_cookies().empty());
  EXPECT_TRUE(old_installation_intact());
}

TEST_F(UpdatesTest, OfferedVersionWithAndWithoutNotes) {
  // The text "sig" is no signature, yet the check succeeds: signatures matter first at the
  // install.
  offer("0.5.0", new_bundle(), "sig");
  auto checked = updates::check(app, settings);
  ASSERT_TRUE(checked) << checked.error();
  // The compact text is compared, so the names and order of the keys are fixed too.
  EXPECT_EQ(core::compact(*checked), R"({"version":"0.5.0","currentVersion":"0.4.0","notes":"Faster downloads."})");

  // A pre-release of 0.4.1 is still newer than 0.4.0. Missing notes come back as null, so the key
  // is present either way.
  offer("0.4.1-beta.2", new_bundle(), "sig", std::nullopt);
  EXPECT_EQ(core::compact(*updates::check(app, settings)),
            R"({"version":"0.4.1-beta.2","currentVersion":"0.4.0","notes":null})");
}

TEST_F(UpdatesTest, FailedChecks) {
  // One text covers all of these, whether the status, the JSON or a field is at fault. A manifest
  // without this platform, one without a signature and one that repeats its version are refused as
  // a whole.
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
    // The install makes its own check first and passes that error on as it is, without the prefix
    // used for a failed installation.
    EXPECT_EQ(install_error(), updates::kCannotCheck) << status << " " << body;
  }
  // Replacing the first four characters turns http into https. With plain http the updater would
  // refuse the scheme and not try to connect.
  use_remote(test_support::TestService::unreachable_base().replace(0, 4, "https"));
  EXPECT_EQ(updates::check(app, settings).error(), updates::kCannotCheck);
}

// A manifest has a limit of its own: one longer is taken as unreadable, as
// it comes whole or in chunks.
TEST_F(UpdatesTest, AManifestPastItsLimitIsNotRead) {
  // Builds a manifest of exactly `size` bytes. It measures the text with empty notes and fills up
  // the rest with a letter that needs no escaping, so each adds one byte: with 100 bytes of frame,
  // a size of 4000 takes 3900 letters. `size` must not be below the frame, or the unsigned
  // subtraction wraps.
  auto manifest_of = [](std::size_t size) {
    Json manifest = {{"version", "0.5.0"},
                     {"notes", ""},
                     {"platforms", {{"linux-x86_64", {{"url", "u"}, {"signature", "s"}}}}}};
    std::size_t rest = manifest.dump().size();
    manifest["notes"] = std::string(size - rest, 'n');
    return manifest.dump();
  };
  // With a length the excess can be seen in the head, while in chunks it shows as the bytes
  // arrive. Both have to end the same way.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with its length");
    // Exactly at the limit is still accepted; one byte more, below, is not.
    site.reply(kEndpoint, {200, manifest_of(updates::kMostManifestBytes), chunked});
    auto checked = updates::check(app, settings);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ((*checked)["version"], "0.5.0");
    site.reply(kEndpoint, {200, manifest_of(updates::kMostManifestBytes + 1), chunked});
    EXPECT_EQ(updates::check(app, settings).error(), updates::kCannotCheck);
  }
}

// Checks made while another one's request is under way share that request;
// a check made after it asks again.
TEST_F(UpdatesTest, ChecksMadeAtTheSameMomentShareOneRequest) {
  // The service sends 2048 of the 4096 bytes and then waits, which keeps the request open while
  // the other checks are made.
  HttpsService::Reply stalled{200, std::string(4096, ' ')};
  stalled.stall_body = true;  // half the body, then nothing until the idle limit
  site.reply(kEndpoint, stalled);
  // Long enough for all ten calls to join the open request, and short enough to end the test soon.
  settings.idle_limit = std::chrono::milliseconds(500);
  std::vector<std::future<core::Result<Json>>> checks;
  for (int i = 0; i < 10; ++i) {
    auto answer = std::make_shared<std::promise<core::Result<Json>>>();
    checks.push_back(answer->get_future());
    // This form takes a callback and does not wait for the answer, so the loop can start the next
    // check while the first is open. The shared pointer keeps the promise alive until its callback
    // has run.
    updates::check(app, settings, [answer](core::Result<Json> checked) { answer->set_value(std::move(checked)); });
  }
  // One request failed, but each of the ten callers gets the error.
  for (auto& check : checks) EXPECT_EQ(check.get().error(), updates::kCannotCheck);
  EXPECT_EQ(site.requests().size(), 1u);

  offer("0.5.0", new_bundle(), "sig");
  auto checked = updates::check(app, settings);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ((*checked)["version"], "0.5.0");
  // The second request shows that the outcome of the shared one is not kept for later checks.
  EXPECT_EQ(site.requests().size(), 2u);
}

TEST_F(UpdatesTest, OnlyHttpsEndpointsAreAsked) {
  test_support::TestService plain;
  use_remote(plain.base());
  std::string expected = "The update endpoint must use https: " + plain.base() + updates::kEndpointPath;
  EXPECT_EQ(updates::check(app, settings).error(), expected);
  EXPECT_EQ(install_error(), expected);
  // The scheme is refused before anything is sent, so even the plain service sees no request.
  EXPECT_EQ(plain.requests().size(), 0u);

  // A key that is no minisign key: the updater cannot be set up, nothing is asked.
  use_remote(site.base());
  settings.pubkey = "bm90IGEga2V5";
  EXPECT_EQ(updates::check(app, settings).error(), "The update key is not a minisign public key.");
  // The list covers the whole test: the service was not asked under the plain base either.
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(UpdatesTest, InstallsAVerifiedBundleAndRestarts) {
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "no Content-Length" : "with Content-Length");
    // Each run is a process of its own: a successful install ends it.
    platform::memory::MemoryApp running{dir.path() / (chunked ? "app-1" : "app-2")};
    // The remote belongs to this run's own app, since the state left by a successful install would
    // make a second one on the same app be refused.
    running.manage(loaded_remote(running, site.base()));
    // Removes the new version left by the first round, so the second starts from the old
    // installation again.
    fs::remove_all(installed);
    make_old_installation();
    // These bits differ from the usual 0755 of a new folder. Finding them at the end shows that
    // they were carried over from the old installation.
    chmod(installed.c_str(), 0750);
    std::string bundle(200000, '\0');  // incompressible, so the download comes in several pieces
    // The fixed seed gives the same bytes in every run.
    std::mt19937 random(7);
    for (char& c : bundle) c = static_cast<char>(random());
    // The variable first holds the random bytes and then the archive that contains them. The
    // archive is finished before the assignment, so the reuse works.
    bundle = make_bundle({{"zephrin-desktop", "new program", 0755}, {"lib/new.so", "new library", 0644},
                          {"share/big.bin", bundle, 0600}, {kMarker, "new marker"}});
    offer("1.0.0", bundle, shared().signer.sign(bundle), "n", chunked);

    EXPECT_EQ(install_error(running), "(no answer)");
    EXPECT_EQ(running.successors_started(), 1);
    EXPECT_EQ(running.exit_code(), 0);
    EXPECT_EQ(read_text(installed / "zephrin-desktop"), "new program");
    EXPECT_EQ(read_text(installed / "lib" / "new.so"), "new library");
    // The old library is gone because the whole folder was exchanged, not unpacked over the old
    // one.
    EXPECT_FALSE(fs::exists(installed / "lib" / "old.so"));
    previous_kept_for_the_guard(running);
    struct stat st {};
    ASSERT_EQ(stat((installed / "zephrin-desktop").c_str(), &st), 0);
    // The permission bits come from the archive entries, here 0755 for the program and 0600 for
    // the large file below.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat((installed / "share" / "big.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(installed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);

    auto events = running.events();
    ASSERT_GE(events.size(), 2u);
    // Starting at zero with a strict comparison means that the first event must already report
    // bytes, and that no later one may repeat or fall back.
    std::uint64_t last = 0;
    for (const auto& e : events) {
      EXPECT_EQ(e.target, std::nullopt);
      EXPECT_EQ(e.event, "update-download");
      ASSERT_EQ(e.payload.size(), 2u);
      EXPECT_EQ(e.payload.begin().key(), "received");
      EXPECT_GT(e.payload["received"].get<std::uint64_t>(), last);
      last = e.payload["received"].get<std::uint64_t>();
      if (chunked) {
        // Without a Content-Length the total is unknown and is sent as null; with one it is the
        // size of the bundle.
        EXPECT_EQ(e.payload["total"], Json(nullptr));
      } else {
        EXPECT_EQ(e.payload["total"], Json(bundle.size()));
      }
    }
    // The last event must report the whole bundle, so progress does not stop short of the end.
    EXPECT_EQ(last, bundle.size());
    // `running` ends with this round and the fixture's destructor looks after `app` alone, so the
    // remote is let go here while its keychain still exists.
    running.manage(std::shared_ptr<remote::Remote>());
  }
}

TEST_F(UpdatesTest, LegacySignaturesAreAccepted) {
  std::string bundle = new_bundle();
  // The flag makes a signature over the bundle's bytes themselves instead of their digest. The
  // install has to accept both forms.
  offer("0.4.1", bundle, shared().signer.sign(bundle, true));
  EXPECT_EQ(install_error(), "(no answer)");
  EXPECT_EQ(read_text(installed / "zephrin-desktop"), "new program");
}

TEST_F(UpdatesTest, NothingIsInstalledWithoutAGoodSignatureOrBundle) {
  std::string bundle = new_bundle();
  std::string good = shared().signer.sign(bundle);
  std::string tampered = bundle;
  // One flipped bit leaves the signature well formed and from the right key, but no longer
  // matching the content.
  tampered[tampered.size() / 2] ^= 1;
  struct Case {
    std::string served;
    std::string signature;
    std::string why;
  };
  // The first four cases fail on the signature. The last three are signed with the right key, so
  // it is the content of the bundle that has to stop them.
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
    std::string error = install_error();
    // `rfind` from position 0 tests for a prefix. An exact comparison would not do, as the archive
    // case goes on with a further reason after its colon.
    EXPECT_EQ(error.rfind(std::string(updates::kNotInstalled) + c.why, 0), 0u) << error;
    EXPECT_TRUE(old_installation_intact()) << c.why;
    // A name with ../ that was followed from a folder beside the installation would end up here.
    EXPECT_FALSE(fs::exists(installed.parent_path() / "escape"));
  }
  // The trusted comment is signed too.
  std::string forged = good;
  // The search includes the comment's own text because the file's first line, the untrusted
  // comment, also contains the words "trusted comment:".
  auto at = forged.find("trusted comment: zephrin test");
  // Test becomes best, at the same length of 29 characters. The signature of the bundle itself
  // stays valid, so it is the second signature, the one over the comment, that fails.
  forged.replace(at, 29, "trusted comment: zephrin best");
  offer("0.9.0", bundle, forged);
  EXPECT_EQ(install_error(),
            std::string(updates::kNotInstalled) + "the update signature's trusted comment does not verify");
  // A download that fails.
  offer("0.9.0", bundle, good);
  // Set after the offer, which scripts the same path and would otherwise overwrite it.
  site.reply("/bundle.zip", {503, "busy"});
  EXPECT_EQ(install_error(), std::string(updates::kNotInstalled) + "the download answered with status 503");
  EXPECT_TRUE(old_installation_intact());
  EXPECT_EQ(app.successors_started(), 0);
  EXPECT_EQ(app.exit_code(), std::nullopt);
}

// A bundle past the limit ends the download with the updater's error,
// whether it says so in its head, runs on without a length, or never ends;
// what arrives goes to a file, not into memory, and leaves nothing behind.
TEST_F(UpdatesTest, ADownloadPastTheBundleLimitEnds) {
  const std::string expected = std::string(updates::kNotInstalled) + updates::kTooLargeBundle;
  // The bundle of 5000 bytes is over this limit of 4000. With a length that shows in the head; in
  // chunks of 1000 bytes the limit is passed with the fifth.
  settings.bundle_limit = 4000;
  std::string too_large(5000, 'b');
  offer("1.0.0", too_large, shared().signer.sign(too_large));
  EXPECT_EQ(install_error(), expected) << "declared length";
  offer("1.0.0", too_large, shared().signer.sign(too_large), "n", true);
  EXPECT_EQ(install_error(), expected) << "no declared length";

  // This is 128 MiB, or 2048 of the service's blocks of 64 KiB, so the endless answer runs for a
  // while before it is cut off.
  settings.bundle_limit = std::uint64_t{128} << 20;
  offer("1.0.0", "", "sig");
  HttpsService::Reply endless;
  endless.endless = true;
  site.reply("/bundle.zip", endless);
  // Made right before the install, so the growth is measured from there. The service runs in the
  // same process, but it sends one static block over and over and adds little.
  test_support::PeakMemory peak;
  EXPECT_EQ(install_error(), expected) << "endless";
  if (test_support::kSmallPeaksMeasurable) {
    // The bound of 48 MiB is well below the 128 MiB received, so a download kept in memory would
    // exceed it.
    EXPECT_LT(peak.growth(), std::int64_t{48} << 20) << "the endless download took that much memory";
  }
  EXPECT_TRUE(old_installation_intact());
  EXPECT_EQ(app.successors_started(), 0);
}

TEST_F(UpdatesTest, OnlyAFolderOfItsOwnIsReplaced) {
  // The program installed as prefix/bin/zephrin-desktop beside other
  // programs, with the page bridge in prefix/web-extensions/.
  fs::path prefix = root / "prefix";
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "web-extensions");
  write_text(prefix / "bin" / "zephrin-desktop", "program");
  write_text(prefix / "bin" / "other-tool", "someone else's program");
  write_text(prefix / "web-extensions" / "libzephrin_web_extension.so", "bridge");
  // The folder to be replaced is the one that holds the executable, which is now the shared bin
  // folder.
  settings.executable = prefix / "bin" / "zephrin-desktop";
  // The prefix was added under `root` after the fixture's snapshot, so the comparison needs a new
  // one.
  before = snapshot(root);

  std::string bundle = new_bundle();
  // The offer is newer and properly signed, which leaves the folder as the one reason to refuse.
  offer("0.5.0", bundle, shared().signer.sign(bundle));
  std::string refused = std::string(updates::kNotInstalled) + (prefix / "bin").string() +
                        " is not a folder of Zephrin's own (it holds no zephrin-desktop.installation)";
  EXPECT_EQ(install_error(), refused);
  // A marker that is not in the program's own folder does not count.
  write_text(prefix / kMarker, "marker of the prefix");
  // The marker just written is a change made by the test, so the snapshot is taken once more.
  before = snapshot(root);
  EXPECT_EQ(install_error(), refused);

  EXPECT_TRUE(old_installation_intact());
  // The folder is checked before the download, so the refusal costs no more than the request for
  // the manifest.
  for (const auto& path : site.requests()) EXPECT_EQ(path, kEndpoint) << "the bundle was downloaded";
  EXPECT_EQ(app.successors_started(), 0);
  EXPECT_EQ(app.exit_code(), std::nullopt);
}

TEST_F(UpdatesTest, ABundleThatCannotRunIsRefusedBeforeTheSwap) {
  const BundleFile program = {"zephrin-desktop", "new program", 0755};
  const BundleFile marker = {kMarker, "new marker"};
  struct Case {
    std::vector<BundleFile> files;
    std::string why;
  };
  // In the case of two links, sub/top leads to the bundle's own folder. The target top/.. of sub/b
  // looks like sub when read as text, but followed it goes to the bundle's folder and then one up,
  // outside. Links therefore have to be resolved step by step. In the second case the entry below
  // the program's name turns that name into a folder.
  const Case cases[] = {
      {{{"zephrin-desktop", "new program", 0644}, marker}, "the update bundle's zephrin-desktop is not executable"},
      {{{"zephrin-desktop/inside", "x", 0755}, marker}, "the update bundle's zephrin-desktop is not a file"},
      {{{"real-program", "new program", 0755}, {"zephrin-desktop", "real-program", 0777, true}, marker},
       "the update bundle's zephrin-desktop is not a file"},
      {{program}, "the update bundle has no zephrin-desktop.installation"},
      {{program, marker, {"lib/abs.so", "/etc/passwd", 0777, true}}, "the update bundle's link lib/abs.so points outside it"},
      {{program, marker, {"lib/up.so", "../../outside", 0777, true}}, "the update bundle's link lib/up.so points outside it"},
      // Each link alone stays inside; followed, the second leaves the folder.
      {{program, marker, {"sub/top", "..", 0777, true}, {"sub/b", "top/..", 0777, true}},
       "the update bundle's link sub/b points outside it"},
      {{program, marker, {"lib/gone.so", "missing.so", 0777, true}},
       "the update bundle's link lib/gone.so leads nowhere: No such file or directory"},
      {{program, marker, {"loop", "loop", 0777, true}},
       "the update bundle's link loop leads nowhere: Too many levels of symbolic links"},
      // A file entry behind a link entry is never written through the link.
      {{program, marker, {"out", "../outside", 0777, true}, {"out/payload", "x"}},
       "the update bundle's link out can't be made: File exists"},
      {{program, marker, {"empty", "", 0777, true}}, "the update bundle's link empty has no usable target"},
  };
  fs::create_directories(dir.path() / "outside");
  for (const auto& c : cases) {
    std::string bundle = make_bundle(c.files);
    // Every bundle here is signed with the right key, so the refusal comes from its content and
    // not from the signature.
    offer("0.5.0", bundle, shared().signer.sign(bundle));
    EXPECT_EQ(install_error(), std::string(updates::kNotInstalled) + c.why);
    EXPECT_TRUE(old_installation_intact()) << c.why;
    EXPECT_TRUE(fs::is_empty(dir.path() / "outside")) << c.why;
  }
  EXPECT_EQ(app.successors_started(), 0);
  EXPECT_EQ(app.exit_code(), std::nullopt);
}

TEST_F(UpdatesTest, LinksStayLinks) {
  std::string bundle = make_bundle({{"zephrin-desktop", "new program", 0755},
                                    {kMarker, "new marker"},
                                    {"lib/libfoo.so.1", "foo", 0644},
                                    {"lib/libfoo.so", "libfoo.so.1", 0777, true},
                                    {"bin/zephrin", "../zephrin-desktop", 0777, true},
                                    {"lib64", "lib", 0777, true}});
  offer("0.5.0", bundle, shared().signer.sign(bundle));
  EXPECT_EQ(install_error(), "(no answer)");
  auto tree = snapshot(installed);
  tree.erase(".");  // the folder's own bits
  // The mask can be read just by setting it, so it is set to 0 and put back at once. It belongs to
  // the whole process, and a file made by another thread in between would miss it.
  mode_t mask = ::umask(0);
  ::umask(mask);
  char folder[16];
  // The folders have no entries in the archive and get the default bits. With a mask of 022 that
  // is 0777 without 022, or "folder 0755".
  std::snprintf(folder, sizeof folder, "folder %04o", 0777 & ~mask);
  // The whole tree is compared, so an extra file fails too. A link appears with its target as
  // written, and lib64 is one entry because the snapshot does not go into linked folders.
  EXPECT_EQ(tree, (std::map<std::string, std::string>{{"zephrin-desktop", "file 0755 new program"},
                                                      {kMarker, "file 0644 new marker"},
                                                      {"lib", folder},
                                                      {"lib/libfoo.so.1", "file 0644 foo"},
                                                      {"lib/libfoo.so", "link -> libfoo.so.1"},
                                                      {"bin", folder},
                                                      {"bin/zephrin", "link -> ../zephrin-desktop"},
                                                      {"lib64", "link -> lib"}}));
}

TEST_F(UpdatesTest, ANewVersionThatCannotStartIsSwappedBack) {
  struct Case {
    std::string program;
    std::string why;
  };
  // Four ways to fail: the program ends before it reports, its interpreter is missing, its format
  // can't be run, or it runs but stays silent. The second gives "No such file" although the
  // program itself exists.
  const Case cases[] = {
      {"#!/bin/sh\nexit 4\n", "the program ended before it started (exit status 4)"},
      {"#!/nonexistent/sh\n", "No such file or directory"},
      {std::string("\x7f") + "ELF, but for no machine", "Exec format error"},
      {"#!/bin/sh\nexec sleep 30\n", "the program gave no sign of starting in time"},
  };
  // The short limit is for the last case, which sleeps 30 seconds and would otherwise hold up the
  // test.
  start_for_real(std::chrono::milliseconds(500));
  for (const auto& c : cases) {
    std::string bundle = make_bundle({{"zephrin-desktop", c.program, 0755}, {kMarker, "new marker"}});
    offer("0.5.0", bundle, shared().signer.sign(bundle));
    EXPECT_EQ(install_error(),
              std::string(updates::kNotInstalled) + "the new version couldn't be started: " + c.why);
    // By now the new folder had already been put in place, so an equal snapshot means that the
    // swap was undone completely, with its record and staging folder.
    EXPECT_TRUE(old_installation_intact()) << c.why;
  }
  // Attempts are counted, including those where the program could not be executed at all.
  EXPECT_EQ(app.successors_started(), 4);
  EXPECT_EQ(app.exit_code(), std::nullopt);  // still running

  // A new version that reports in time replaces the old one for good.
  std::string bundle = make_bundle({{"zephrin-desktop", "#!/bin/sh\nprintf 1 >&\"$ZEPHRIN_RESTART_FD\"\n", 0755},
                                    {kMarker, "new marker"}});
  offer("0.5.0", bundle, shared().signer.sign(bundle));
  // The script writes one character to the descriptor named in its environment and ends. That
  // report is enough for success, even though the program does not keep running.
  EXPECT_EQ(install_error(), "(no answer)");
  EXPECT_EQ(read_text(installed / kMarker), "new marker");
  previous_kept_for_the_guard(app);
  EXPECT_EQ(app.exit_code(), 0);
}

TEST_F(UpdatesTest, ThePagesCallIsAnsweredOnlyWhenTheUpdateFails) {
  dispatch::Dispatcher dispatcher;
  // A handler added this way may return nothing, as a successful install does, and the page's call
  // then stays open.
  dispatcher.add_pending("update_install",
                         [this](platform::App& on, const dispatch::Args&) { return updates::install(on, settings); });
  auto call = [&] {
    auto promise = std::make_shared<std::promise<core::Result<Json>>>();
    auto answer = promise->get_future();
    // The reply callback holds the promise, so the future shows both an answer and a callback that
    // was dropped.
    dispatcher.dispatch(app, platform::Call{"main", 1, "zephrin://localhost/", "update_install", Json::object(),
                                            [promise](core::Result<Json> r) { promise->set_value(std::move(r)); }});
    return answer;
  };

  // The failing call comes first and shows that answers do get through; without it the silence at
  // the end would prove little.
  site.reply(kEndpoint, {204, ""});
  auto refused = call();
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(refused.get().error(), "Zephrin is up to date.");

  std::string bundle = new_bundle();
  offer("0.5.0", bundle, shared().signer.sign(bundle));
  auto pending = call();
  // Waits up to 2000 times 10 ms, about 20 seconds, for the install to ask for the end of the
  // process. If that does not happen, the assertion below stops the test.
  for (int i = 0; i < 2000 && !app.exit_code(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(app.exit_code(), 0);
  // Neither an answer nor a dropped reply (a broken promise would be ready too).
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
}

TEST_F(UpdatesTest, TwoInstallsAtOnceStartOneNewVersion) {
  std::string bundle = new_bundle();
  offer("0.5.0", bundle, shared().signer.sign(bundle));
  // The pause keeps the first install in its last step for a while, so that the two calls overlap.
  app.successor = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return core::Status();
  };
  // The policy forces a thread of its own. A deferred call would run at `get`, after the other,
  // and the two would not compete.
  auto first = std::async(std::launch::async, [this] { return install_error(); });
  auto second = std::async(std::launch::async, [this] { return install_error(); });
  // Either call may win, so the outcomes are compared without regard to their order.
  std::multiset<std::string> outcomes = {first.get(), second.get()};
  EXPECT_EQ(outcomes, (std::multiset<std::string>{"(no answer)", "Zephrin is already installing an update."}));
  EXPECT_EQ(app.successors_started(), 1);
  EXPECT_EQ(read_text(installed / "zephrin-desktop"), "new program");
  previous_kept_for_the_guard(app);
}

// While one install runs, a second call is answered at once and does
// nothing, so the end of the process (after the first) never falls inside
// the second's steps; so is a call once the first has succeeded.
TEST_F(UpdatesTest, ASecondInstallIsAnsweredAtOnceWhileOneRuns) {
  std::string bundle = new_bundle();
  offer("0.5.0", bundle, shared().signer.sign(bundle));
  // Declared outside the callback because the future of an async call waits in its destructor,
  // which would block the callback until the second install had ended.
  std::future<std::string> second;
  bool answered_in_time = false;
  app.successor = [&] {
    // The first install is in its last step when the second call comes.
    second = std::async(std::launch::async, [this] { return install_error(); });
    // The first install can't go on until this callback returns. If the second call waited for it,
    // both would hang, so the wait has a limit and the result is checked afterwards.
    answered_in_time = second.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    return core::Status();
  };
  EXPECT_EQ(install_error(), "(no answer)");
  EXPECT_TRUE(answered_in_time);
  EXPECT_EQ(second.get(), "Zephrin is already installing an update.");
  // No install is running any more, but a successful one keeps its claim: the process is about to
  // end and must not start another.
  EXPECT_EQ(install_error(), "Zephrin is already installing an update.");
  EXPECT_EQ(app.successors_started(), 1);
  EXPECT_EQ(read_text(installed / "zephrin-desktop"), "new program");
  previous_kept_for_the_guard(app);
}

TEST_F(UpdatesTest, AnEndpointThatIsNoUrlGivesTheParsersReason) {
  // The parser's words are passed on unchanged, curly quotes included. The first base has no
  // scheme at all and still gets this reason, so parsing comes before the rule about https.
  const std::pair<const char*, const char*> cases[] = {
      {"hub.zephrin.dev", "URI is not absolute, and no base URI was provided"},
      {"https://hub.zephrin.dev:99999", "Port \u201899999\u2019 in URI is out of range"},
      {"https://hub.zephrin.dev:port", "Could not parse port \u2018port\u2019 in URI"},
      {"https://[::1", "Invalid IPv6 address \u2018[::1\u2019 in URI"},
  };
  for (const auto& [base, why] : cases) {
    // A remote can be made from a base that is no URL; the error appears when the updater builds
    // its endpoint from it.
    use_remote(base);
    EXPECT_EQ(updates::check(app, settings).error(), why) << base;
    EXPECT_EQ(install_error(), why) << base;
  }
  EXPECT_TRUE(site.requests().empty());
}

TEST(UpdateKey, ReadsTheBase64OfAPublicKeyFile) {
  auto key = updates::read_public_key(shared().signer.pubkey());
  ASSERT_TRUE(key);
  // The 152 characters of Base64 stand for at most 114 bytes. They hold the whole key file with
  // its comment line, not the key line alone.
  EXPECT_EQ(shared().signer.pubkey().size(), 152u);
  for (const char* bad : {"", "!!!!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKRWQ=", "aGVsbG8KaGVsbG8K"}) {
    EXPECT_FALSE(updates::read_public_key(bad)) << bad;
  }
  // The key this build verifies updates with.
  EXPECT_TRUE(updates::read_public_key(updates::Settings::of_this_build().pubkey));
  // The expected version is written out here, as it is in the fixture and in `kEndpoint`. A build
  // with another version needs this line changed.
  EXPECT_EQ(updates::Settings::of_this_build().current_version, "0.4.0");
}

}  // namespace
