/*
 * Builds a demo house from data embedded in the program: both blobs are written to temporary
 * files, the master data are loaded with the demo password, and an ordinary new house is then
 * filled with them and the archive.
 */
#include <filesystem>
#include <span>

#include "orvanta/archive/files.h"
#include "orvanta/common/file.h"
#include "orvanta/house/house.h"

std::span<const unsigned char> orvanta_embedded_demo_archive();
std::span<const unsigned char> orvanta_embedded_demo_masterdata();

namespace orvanta::house {
namespace fs = std::filesystem;

std::string_view DemoPassword() { return ORVANTA_DEMO_PASSWORD; }

namespace {

Status WriteEmbedded(const std::string& path, std::span<const unsigned char> data) {
  return WriteFileAtomic(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace

Result<std::shared_ptr<House>> House::CreateDemo(const std::string& root) {
  auto tmp = TempDir::Make("orvanta-demo-*");
  if (!tmp) return Fail(tmp.error());
  const std::string archivePath = (PathOf(tmp->Path()) / "archive.db").string();
  const std::string masterPath = (PathOf(tmp->Path()) / "masterdata.enc").string();
  if (auto ok = WriteEmbedded(archivePath, orvanta_embedded_demo_archive()); !ok) return Fail(ok.error());
  if (auto ok = WriteEmbedded(masterPath, orvanta_embedded_demo_masterdata()); !ok) return Fail(ok.error());
  auto md = masterdata::Load(masterPath, DemoPassword());
  if (!md) return Fail(md.error());

  // Made only once the master data have loaded, so earlier failures leave no house folder. If
  // "Testhaus" is taken, Create uses "Testhaus 2" and so on.
  auto created = Create(root, "Testhaus");
  if (!created) return Fail(created.error());
  std::shared_ptr<House> h = *created;
  // Closes the store before deleting its folder; a failed deletion is dropped so that the caller
  // gets the first error.
  auto undo = [&](const Error& e) -> Result<std::shared_ptr<House>> {
    (void)h->Close();
    std::error_code ec;
    fs::remove_all(PathOf(h->Dir()), ec);
    return Fail(e);
  };
  // Remove() refuses any house without this flag.
  if (auto ok = h->Update([](house::Config& cfg) { cfg.Demo = true; }); !ok) return undo(ok.error());
  // Replaces the nearly empty master data Create wrote; Save ignores its path argument.
  if (auto ok = h->Save(h->MasterDataPath(), *md); !ok) return undo(ok.error());
  auto imported = archive::ImportFile(h->Store(), archivePath);
  if (!imported) return undo(imported.error());
  return h;
}

}  // namespace orvanta::house
