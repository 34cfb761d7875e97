// patch_apply_demo: runs the patch engine on a local update.
//
//   patch_apply_demo GAME SERVER LIST.qiv        apply a QIV update, then check
//   patch_apply_demo --rollback GAME SERVER LIST.dro VERSION
//   patch_apply_demo --make-fixture DIR          write DIR/game, DIR/server, DIR/list.qiv,
//                                                DIR/rollback.dro, DIR/evil.dro
//   patch_apply_demo --selftest                  all of the above in a temporary folder
//
// SERVER is a folder standing in for the update server: an item's URL below
// the remote base "http://fixture" is the file's path below SERVER, and
// "downloading" copies it. After a QIV update every listed file's byte sum,
// size and time, and every listed package entity, are checked.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "klpatch/Apply.h"
#include "klpatch/PatchInfo.h"
#include "plat/zip.h"
#include "toolargs/ToolArgs.h"

using namespace klpatch;
namespace fs = std::filesystem;

namespace {

const char kRemote[] = "http://fixture";
int failures = 0;

void Fail(const std::string& what) {
    std::fprintf(stderr, "patch_apply_demo: %s\n", what.c_str());
    ++failures;
}

// The engine's result of a whole update as the exit code: a failure is
// named on standard error and exits 1, as --help says.
int Outcome(const char* what, int rc) {
    if (rc == 0 && failures == 0) {
        std::printf("%s checked\n", what);
        return 0;
    }
    if (rc != 0) std::fprintf(stderr, "patch_apply_demo: the %s failed: the patch engine returned %d\n", what, rc);
    else std::fprintf(stderr, "patch_apply_demo: the %s failed its check (%d findings above)\n", what, failures);
    return 1;
}

void Write(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

std::string Read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void Zip(const fs::path& p, const std::string& member, const std::string& content) {
    fs::create_directories(p.parent_path());
    auto w = plat::zip::Writer::Create(p);
    if (!w || !w->Add(member, content, {}) || !w->Close()) Fail("cannot write " + p.string());
}

int32_t Sum(const std::string& s) {
    uint32_t v = 0;
    for (unsigned char c : s) v += c;
    return static_cast<int32_t>(v);
}

// Copies every kind-1 item from the server folder, then applies all items.
int Run(PatchDownloadList& list, const std::string& server, const std::string& game) {
    auto* items = static_cast<SimpleDownloadList*>(&list);
    std::unique_ptr<I_Apply, void (*)(I_Apply*)> apply(CreateApply(), [](I_Apply* a) { a->Release(); });
    if (!apply->SetGameFolder(game)) Fail("cannot open " + game);
    int worst = 0;
    for (auto& item : items->items) {
        if (item->kind == 1) {
            std::string rel = item->url.substr(std::string(kRemote).size());
            std::error_code ec;
            fs::create_directories(fs::path(item->localPath).parent_path(), ec);
            fs::copy_file(server + rel, item->localPath, fs::copy_options::overwrite_existing, ec);
            if (ec) Fail("download " + item->url);
        }
        if (item->apply) {
            int rc = apply->ApplyItem(item->apply.get());
            std::printf("apply kind %d %s -> %d\n", item->applyInfo()->kind, item->localPath.c_str(), rc);
            if (rc && !worst) worst = rc;
        }
    }
    int rc = apply->Finish();
    std::printf("finish -> %d\n", rc);
    return worst ? worst : rc;
}

int ApplyQiv(const std::string& game, const std::string& server, const std::string& listPath) {
    // Keep a copy: loading deletes the list, and the check reads it again.
    std::string text = Read(listPath);
    SimpleDownloadList list;
    std::unique_ptr<I_PatchInfo, void (*)(I_PatchInfo*)> info(CreatePatchInfo(0), [](I_PatchInfo* p) { p->Release(); });
    info->SetDownloadList(&list);
    info->SetCurrentVersion("");
    info->SetLocalFolder(game.c_str());
    info->SetRemoteBase(kRemote);
    info->AddCheckRule("exe", 0x111);
    info->AddCheckRule("dll", 0x11);
    if (int rc = info->LoadListFile(listPath.c_str())) return rc;
    info->BuildLists();
    std::printf("%d items\n", info->GetDownloadCount());
    int rc = Run(list, server, game);
    if (rc) Fail("update result " + std::to_string(rc));

    CPelqPatchInfo check;
    check.SetLocalFolder(game.c_str());
    check.LoadText(text);
    check.DeriveLayout();
    for (auto& folder : check.installFolders)
        for (auto& item : folder->items) {
            std::string local, url;
            check.MakePaths(folder->text, item.name, folder->macro, &local, &url);
            std::string data = Read(local);
            if (!fs::exists(local)) { Fail("missing " + local); continue; }
            if (item.checksum && Sum(data) != item.checksum) Fail("byte sum of " + local);
            if (item.size && static_cast<int64_t>(data.size()) != item.size) Fail("size of " + local);
            uint64_t ft = 0;
            if (!IsUnsetStamp(item.stamp) && (GetFileWriteTime(local, &ft) || !IsSameFileTimeToMinute(ft, item.stamp)))
                Fail("time of " + local);
        }
    for (auto& bag : check.packageInstallBags)
        for (auto& pkg : bag->packages) {
            std::string local, url;
            check.MakePaths(bag->text, pkg->name, bag->macro, &local, &url);
            TpkArchive a;
            if (a.Open(local, false)) { Fail("package " + local); continue; }
            for (int i = 0; i < 16; ++i)
                if (a.packageKey()[i] != static_cast<uint8_t>(pkg->key[i / 4] >> (8 * (i % 4)))) {
                    Fail("key of " + local);
                    break;
                }
            for (auto& ent : pkg->entities) {
                std::string n = ent->name;
                SubstituteChar(&n, '^', '\\');
                TpkEntry* e = a.FindEntry(n);
                std::vector<uint8_t> out;
                if (!e || e->ReadData(a.file(), &out, -1, &a.packageKey(), false)) { Fail("entity " + n); continue; }
                if (e->record.originalSize != ent->record.originalSize || e->record.flags != ent->record.flags ||
                    e->record.writeTime != ent->record.writeTime)
                    Fail("record of entity " + n);
                if (ent->checksum && Sum(std::string(out.begin(), out.end())) != ent->checksum) Fail("byte sum of " + n);
            }
            uint64_t ft = 0;
            if (!IsUnsetStamp(pkg->stamp) && (GetFileWriteTime(local, &ft) || !IsSameFileTimeToMinute(ft, pkg->stamp)))
                Fail("time of " + local);
        }
    return failures ? 1 : 0;
}

int ApplyDro(const std::string& game, const std::string& server, const std::string& listPath,
             const std::string& installed) {
    SimpleDownloadList list;
    CDroPatchInfo info;
    info.SetDownloadList(&list);
    info.SetCurrentVersion(installed.c_str());
    info.SetLocalFolder(game.c_str());
    info.SetRemoteBase(kRemote);
    if (int rc = info.LoadListFile(listPath.c_str())) return rc;
    if (int rc = info.BuildLists()) return rc;
    return Run(list, server, game);
}

void MakeFixture(const fs::path& dir) {
    fs::path game = dir / "game", server = dir / "server";
    // The installed game: a stale program and a package to be changed.
    Write(game / "bin/game.exe", "old program");
    fs::create_directories(game / "data");
    {
        Write(game / "tmp/keep.txt", "kept entity");
        Write(game / "tmp/change.txt", "old entity");
        Write(game / "tmp/flag.txt", std::string(400, 'f'));
        std::string empty("TPAK\x12\0\0\0\0\0\0\0\x24\0\0\0\x24\0\0\0", 20);
        empty.append(reinterpret_cast<const char*>(TpkDefaultKey.data()), 16);
        Write(game / "data/p.tpk", empty);
        TpkArchive a;
        a.Open((game / "data/p.tpk").string(), false);
        a.AddFile((game / "tmp/keep.txt").string(), "keep.txt", 0x100);
        a.AddFile((game / "tmp/change.txt").string(), "change.txt", 0);
        a.AddFile((game / "tmp/flag.txt").string(), "flag.txt", 0);
        a.Save(nullptr, 1);
    }
    TpkEntryRecord flagRecord, keepRecord;
    {
        TpkArchive a;
        a.Open((game / "data/p.tpk").string(), false);
        flagRecord = a.FindEntry("flag.txt")->record;
        keepRecord = a.FindEntry("keep.txt")->record;
    }
    fs::remove_all(game / "tmp");

    const std::string readme = "read me", program = "new program!", big1(600000, '1'), big2(600000, '2'),
                      big3 = "three", changed = "changed entity", added = "added entity";
    Zip(server / "readme.txt.zip", "readme.txt", readme);
    Zip(server / "bin/game.exe.zip", "game.exe", program);
    Zip(server / "bin/big.dat_PARTITION1.zip", "big.dat_PARTITION1", big1);
    Zip(server / "bin/big.dat_PARTITION2.zip", "big.dat_PARTITION2", big2);
    Zip(server / "bin/big.dat_PARTITION3.zip", "big.dat_PARTITION3", big3);
    Zip(server / "__tpk_entity/data/p.tpk_tpk/change.txt.zip", "change.txt", changed);
    Zip(server / "__tpk_entity/data/p.tpk_tpk/new^one.txt.zip", "new^one.txt", added);

    auto n = [](auto v) { return std::to_string(v); };
    // Download sizes are the archives' real sizes: a download that passes
    // its declared size fails.
    // (0, not declared, for an entity with nothing to fetch).
    auto z = [&](const std::string& rel) {
        std::error_code ec;
        const auto size = fs::file_size(server / rel, ec);
        return n(ec ? 0 : size);
    };
    std::string big = big1 + big2 + big3;
    uint64_t wt = 0x01D2000000000000ull;
    auto entity = [&](const std::string& name, const std::string& content, uint32_t flags, uint64_t t) {
        return name + "," + n(Sum(content)) + "," + n(content.size()) + "," +
               z("__tpk_entity/data/p.tpk_tpk/" + name + ".zip") + ",090101-000000,0,0," + n(content.size()) +
               "," + n(flags) + "," + n(t >> 32) + "," + n(t & 0xFFFFFFFF) + "," + n(name.size()) + "\n";
    };
    std::string qiv =
        "[HEADER]\nPRJNAME demo\nPUBDATE 090101-000000\nTCHKSUM 0\nTFILENO 3\nTZIPSIZE 0\nDOWNLOADURL \"http://fixture\"\n"
        "QIVVERSION 2.0.0\n[INSTALL]\n/\nreadme.txt," + n(Sum(readme)) + "," + n(readme.size()) + "," + z("readme.txt.zip") + ",090101-120000\n"
        "/bin\ngame.exe," + n(Sum(program)) + "," + n(program.size()) + "," + z("bin/game.exe.zip") + ",20090102-130000\n"
        "big.dat," + n(Sum(big)) + "," + n(big.size()) + ",0,090103-140000\n"
        "[PARTITION_FILE]\n/bin/big.dat\nbig.dat_PARTITION1," + n(big1.size()) + "," +
        z("bin/big.dat_PARTITION1.zip") + "\nbig.dat_PARTITION2," + n(big2.size()) + "," +
        z("bin/big.dat_PARTITION2.zip") + "\nbig.dat_PARTITION3," + n(big3.size()) + "," +
        z("bin/big.dat_PARTITION3.zip") + "\n"
        "[TPK_PACKAGE_INSTALL]\n/data\np.tpk,0,0,1,090104-150000,TPAK,18,4,0,36,305419896,2596069104,17,34\n"
        "[TPK_ENTITY_INSTALL]\n/data/p.tpk_tpk\n" +
        entity("change.txt", changed, 0x1100, wt) + entity("new^one.txt", added, 0x100, wt + 1) +
        entity("flag.txt", std::string(400, 'f'), 0x1000, flagRecord.writeTime) +
        // Unchanged, but re-keyed with the package: its sum is what lets the
        // new key be checked.
        entity("keep.txt", "kept entity", 0x100, keepRecord.writeTime);
    Write(dir / "list.qiv", qiv);

    // Rollback: delete one file, restore another from an older archive.
    Write(game / "bin/new.dll", "newer library");
    Zip(server / "patch_1.0.0.zip", "bin/old.dll", "older library");
    Write(dir / "rollback.dro",
          "[HEADER]\nVERSION 1.0.1\nDIRECTORY\nPURPOSE ROLLBACK\n[ROLLBACK_COMMAND]\n\\bin\\new.dll\tx\t1\n"
          "patch_1.0.0.zip\tbin\\old.dll\t2\n");
    // A patch whose archive tries to leave the game folder.
    {
        fs::create_directories(server);
        auto w = plat::zip::Writer::Create(server / "patch_1.0.2.zip");
        w->Add("../x", "escaped", {});
        w->Add("inside.txt", "inside", {});
        w->Close();
    }
    Write(dir / "evil.dro", "VERSION 1.0.2\nDIRECTORY\nPURPOSE PATCH\n[LIST_PATCH]\npatch_1.0.2.zip\t4\n");
}

int SelfTest() {
    fs::path dir = fs::temp_directory_path() / ("patch_apply_demo." + std::to_string(::getpid()));
    fs::remove_all(dir);
    setenv("PELMORA_ROOT", (dir / "root").c_str(), 1);
    MakeFixture(dir);
    std::string game = (dir / "game").string(), server = (dir / "server").string();
    int rc = ApplyQiv(game, server, (dir / "list.qiv").string());
    if (rc) Fail("QIV update");
    if (ApplyDro(game, server, (dir / "rollback.dro").string(), "1.0.0")) Fail("rollback result");
    if (fs::exists(dir / "game/bin/new.dll")) Fail("rollback left bin/new.dll");
    if (Read(dir / "game/old.dll") != "older library") Fail("rollback did not restore old.dll");
    int evil = ApplyDro(game, server, (dir / "evil.dro").string(), "1.0.1");
    std::printf("escaping archive -> %d\n", evil);
    if (evil != 75) Fail("escaping archive result");
    if (fs::exists(dir / "x")) Fail("archive wrote outside the game folder");
    if (Read(dir / "game/inside.txt") != "inside") Fail("rest of the archive");
    for (auto& e : fs::directory_iterator(dir)) {
        auto name = e.path().filename().string();
        if (name != "game" && name != "server" && name != "root" && name != "list.qiv" && name != "rollback.dro" &&
            name != "evil.dro")
            Fail("unexpected " + name + " beside the game folder");
    }
    if (!failures) fs::remove_all(dir);
    std::printf(failures ? "selftest FAILED (%d)\n" : "selftest passed\n", failures);
    return failures ? 1 : 0;
}

}  // namespace

const toolargs::Tool kTool{"patch_apply_demo",
                           "usage: patch_apply_demo GAME SERVER LIST.qiv\n"
                           "       patch_apply_demo --rollback GAME SERVER LIST.dro VERSION\n"
                           "       patch_apply_demo --make-fixture DIR\n"
                           "       patch_apply_demo --selftest\n"
                           "Runs the patch engine on a local update: SERVER is a folder standing in for the\n"
                           "update server. A QIV update is checked file by file after it is applied.\n"
                           "Exit codes: 0 applied and checked, 1 failure, 2 usage.\n"};

int main(int argc, char** argv) {
    toolargs::HandleStandard(kTool, argc, argv);
    std::string a1 = argc > 1 ? argv[1] : "";
    if (a1 == "--selftest") return SelfTest();
    if (a1 == "--make-fixture" && argc == 3) {
        MakeFixture(argv[2]);
        return failures ? 1 : 0;
    }
    if (a1 == "--rollback" && argc == 6) return Outcome("rollback", ApplyDro(argv[2], argv[3], argv[4], argv[5]));
    if (argc == 4 && !toolargs::IsOption(a1)) return Outcome("update", ApplyQiv(argv[1], argv[2], argv[3]));
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (toolargs::IsOption(arg) && arg != "--rollback" && arg != "--make-fixture" && arg != "--selftest") {
            return toolargs::UnknownOption(kTool, arg);
        }
    }
    return toolargs::UsageError(kTool, "wrong number of arguments");
}
