#include <gtest/gtest.h>

#include <fstream>

#include "ChildProcesses.h"
#include "TempFolder.h"
#include "linux/XdgAutostartLoginItem.h"

namespace tarnwick {
namespace {

TEST(XdgAutostartLoginItem, RegisterWritesAnEntryAndUnregisterRemovesIt) {
    test::TempFolder tmp;
    auto entry = tmp.path() / "autostart" / "app.tarnwick.Tarnwick.desktop";
    XdgAutostartLoginItem item(entry, "/opt/tarnwick/Tarnwick");
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    item.registerItem();
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);
    std::ifstream in(entry);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(text.find("\nExec=\"/opt/tarnwick/Tarnwick\"\n"), std::string::npos) << text;
    item.unregisterItem();
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
}

TEST(XdgAutostartLoginItem, ExecQuotingKeepsShellCharactersLiteral) {
    struct Case {
        const char* path;
        const char* exec;
    };
    for (auto c :
         {Case{"/a b/T", R"("/a b/T")"}, Case{"/x$y/T", R"("/x\\$y/T")"}, Case{"/x`y/T", R"("/x\\`y/T")"},
          Case{"/x\"y/T", R"("/x\\"y/T")"}, Case{"/x\\y/T", R"("/x\\\\y/T")"}, Case{"/50%/T", R"("/50%%/T")"}}) {
        EXPECT_EQ(XdgAutostartLoginItem::execValue(c.path), c.exec) << c.path;
    }
    EXPECT_THROW(XdgAutostartLoginItem::execValue("/a\nExec=evil"), std::invalid_argument);
}

TEST(XdgAutostartLoginItem, AnUnknownProgramLocationIsRefused) {
    test::TempFolder tmp;
    XdgAutostartLoginItem item(tmp.path() / "a.desktop", "Tarnwick");
    EXPECT_THROW(item.registerItem(), std::runtime_error);
}

}  // namespace
}  // namespace tarnwick
