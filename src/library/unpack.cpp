/*
 * Turns a package archive into a version folder. unpack() reads and parses the manifest before it
 * touches the games folder, so a package refused by then leaves nothing behind. It then has
 * staging() make an empty folder, copies the entries into it one after the other and hands it to
 * place(), which moves it into position. A guard watches over the staging folder from its creation
 * until place() has succeeded.
 */
#include "library/unpack.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/files.hpp"
#include "core/page_buffer.hpp"
#include "core/zip_reader.hpp"

namespace games {
namespace {

// Entries are copied a block at a time: one read and one check-sum pass of up
// to this much (the reader writes it in smaller pieces).
constexpr std::size_t kCopyBlock = 1 << 20;
constexpr const char* kNotAPackage = "The download isn't a valid game package.";
constexpr const char* kNoManifest = "The package has no zephub.manifest.json.";

using core::zip::Failure;

// Only damaged data sets the flag; other kinds keep their own text, which unpack_error() reports
// as a problem of this computer.
CopyFailure copy_failure(const Failure& failure) {
  return CopyFailure{failure.kind == Failure::Kind::damaged, failure.text};
}

}  // namespace

std::string unpack_error(std::string_view name, const CopyFailure& failure) {
  if (failure.damaged) {
    return "The package is damaged (" + std::string(name) +
           " failed its check). Ask the developer to publish it again.";
  }
  return "This computer couldn't unpack the game: " + failure.text;
}

core::Result<fs::path> staging(const fs::path& root, const std::string& id) {
  fs::path folder = root / id / ".unpacking";
  // Files left by an interrupted run would otherwise be moved into the new version.
  core::remove_quietly(folder);
  if (core::Status made = core::create_dirs(folder); !made) return core::fail(made.error());
  return folder;
}

core::Result<Installed> place(const fs::path& root, const std::string& id, const std::string& version,
                              const fs::path& staging_folder, Package package) {
  std::error_code ec;
  // Checked before the existing folder of this version is removed, so a package without its entry
  // page does not cost the user that folder.
  if (!fs::is_regular_file(staging_folder / package.entry, ec)) {
    core::remove_quietly(staging_folder);
    return core::fail("The package has no " + package.entry + ".");
  }
  fs::path target = root / id / version;
  // A rename cannot replace a folder that still has entries, so the old one goes first.
  core::remove_quietly(target);
  fs::rename(staging_folder, target, ec);
  if (ec) return core::fail(ec.message());
  return Installed{id, version, std::move(package.path), std::move(package.entry),
                   std::move(package.achievements), version, {}};
}

core::Result<Installed> unpack(const fs::path& root, const std::string& id, const std::string& version,
                               const fs::path& package_file) {
  auto opened = core::zip::Archive::open(package_file);
  if (!opened) {
    const Failure& failure = opened.failure();
    // A system failure says nothing about the package, so its own text is passed on.
    if (failure.kind == Failure::Kind::system) return core::fail(failure.text);
    // A manifest this reader cannot open is no manifest.
    if (failure.unsupported_entry == kManifestName) return core::fail(kNoManifest);
    return core::fail(kNotAPackage);
  }
  const core::zip::Archive& archive = *opened;

  Package package;
  {
    std::optional<std::size_t> index = archive.find(kManifestName);
    if (!index) return core::fail(kNoManifest);
    auto manifest = archive.open_entry(*index);
    if (!manifest) return core::fail(kNoManifest);
    auto text = manifest->read_text();
    if (!text) return core::fail("The package's manifest can't be read: " + text.failure().text);
    core::Result<Package> parsed = Package::parse(*text, id, version);
    if (!parsed) return core::fail(parsed.error());
    package = std::move(*parsed);
  }

  core::Result<fs::path> made = staging(root, id);
  if (!made) return core::fail(made.error());
  const fs::path& folder = *made;
  core::StagingGuard guard(folder);

  // One 1 MiB buffer serves every entry in turn, however large the files are.
  core::PageBuffer buffer(kCopyBlock);
  core::EntryTargets targets(folder);
  const std::vector<core::zip::Entry>& entries = archive.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto entry = archive.open_entry(i);
    if (!entry) {
      const Failure& failure = entry.failure();
      return core::fail(failure.kind == Failure::Kind::invalid ? kNotAPackage : failure.text);
    }
    const std::string& name = entries[i].name;
    auto where = targets.of(name);
    if (!where) return core::fail(where.error());
    // An error from of() ends the unpacking, while an empty result only skips this entry.
    if (!*where) continue;
    const fs::path& target = **where;
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) return core::fail(std::strerror(errno));
    auto copied = entry->copy_to(out, buffer.span());
    // Closed before either result is looked at, so that no return leaks the descriptor. Its own
    // result counts too, as some file systems report a failed write only here.
    int closed = ::close(out);
    if (!copied) {
      if (copied.failure().kind == Failure::Kind::invalid) return core::fail(kNotAPackage);
      return core::fail(unpack_error(name, copy_failure(copied.failure())));
    }
    if (closed != 0) return core::fail(unpack_error(name, CopyFailure{false, std::strerror(errno)}));
  }
  core::Result<Installed> placed = place(root, id, version, folder, std::move(package));
  if (placed) guard.keep();
  return placed;
}

}  // namespace games
