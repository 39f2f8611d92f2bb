// The module as the host sees it: opened with dlopen(RTLD_NOW), its exports, what it needs
// from the settings library, and the layout and contents of its two tables.
#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "elf_symbols.h"
#include "host/webapi.h"
#include "module_loader.h"

namespace {

// A table row copied into owned strings. The tables hold C string pointers, and comparing those
// would compare addresses; here two rows are equal when their API name, version and method name
// have the same contents.
struct Row {
  std::string api;
  int version;
  std::string method;
  bool operator==(const Row& o) const {
    return std::tie(api, version, method) == std::tie(o.api, o.version, o.method);
  }
};

const char kApi[] = "VEXO.Core.SyslogClient";
const char kCaApi[] = "VEXO.Core.SyslogClient.CA";

// The published methods, each table in its own order.
const std::vector<Row> kMethodOrder = {{kApi, 1, "get"},
                                       {kApi, 1, "set"},
                                       {kApi, 1, "test"},
                                       {kCaApi, 1, "upload"},
                                       {kCaApi, 1, "download"}};
// The check table runs backwards within each API: get, set, test becomes test, set, get, and
// upload, download becomes download, upload. The comparison with this list is positional, so
// reordering rows in the module fails the test even when the set of rows is unchanged.
const std::vector<Row> kCheckOrder = {{kApi, 1, "test"},
                                      {kApi, 1, "set"},
                                      {kApi, 1, "get"},
                                      {kCaApi, 1, "download"},
                                      {kCaApi, 1, "upload"}};

// The same rows with pointers of another width: the layout the host reads.
template <typename Ptr>
struct MethodRowModel {
  Ptr api;
  // A fixed 32-bit field between pointers. With 8-byte pointers the compiler adds 4 bytes of
  // padding after it, so the row takes 32 bytes; with 4-byte pointers no padding is needed and the
  // row takes 16.
  int32_t version;
  Ptr method;
  Ptr handler;
};
// The check row has the method row's first three fields, then three more pointers: 48 bytes with
// 8-byte pointers, 24 with 4-byte ones.
template <typename Ptr>
struct CheckRowModel {
  Ptr api;
  int32_t version;
  Ptr method;
  Ptr check;
  Ptr reserved1;
  Ptr reserved2;
};
// Instantiating the models with void* gives them this build's pointer width, so a field added to
// or dropped from the real row stops compilation here.
static_assert(sizeof(MethodRowModel<void*>) == sizeof(APIMethodEntry), "method row size");
static_assert(sizeof(CheckRowModel<void*>) == sizeof(APICheckEntry), "check row size");
// Equal sizes alone would not notice two pointer fields trading places, hence the comparison of
// offsets by field name.
static_assert(offsetof(APIMethodEntry, api) == offsetof(MethodRowModel<void*>, api) &&
                  offsetof(APIMethodEntry, version) == offsetof(MethodRowModel<void*>, version) &&
                  offsetof(APIMethodEntry, method) == offsetof(MethodRowModel<void*>, method) &&
                  offsetof(APIMethodEntry, handler) == offsetof(MethodRowModel<void*>, handler),
              "method row fields in order");
static_assert(offsetof(APICheckEntry, api) == offsetof(CheckRowModel<void*>, api) &&
                  offsetof(APICheckEntry, version) == offsetof(CheckRowModel<void*>, version) &&
                  offsetof(APICheckEntry, method) == offsetof(CheckRowModel<void*>, method) &&
                  offsetof(APICheckEntry, check) == offsetof(CheckRowModel<void*>, check) &&
                  offsetof(APICheckEntry, reserved1) == offsetof(CheckRowModel<void*>, reserved1) &&
                  offsetof(APICheckEntry, reserved2) == offsetof(CheckRowModel<void*>, reserved2),
              "check row fields in order");
// The models hold handlers and checks as plain Ptr fields, which stands for the real rows only if
// a function pointer is as wide as a data pointer.
static_assert(sizeof(int32_t) == 4 && sizeof(void (*)()) == sizeof(void*), "field sizes");

// googletest builds a new fixture for each test, so the module handle is constructed before SetUp
// looks up the entry points. A fatal failure in SetUp skips the test body, which is why the tests
// call through these pointers without checking them again.
class ModuleAbi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module_.loaded()) << dlerror();
    getApiTable_ = reinterpret_cast<GetAPITableFunc>(module_.symbol("GetAPITable"));
    getCheckTable_ = reinterpret_cast<GetAPICheckTableFunc>(module_.symbol("GetAPICheckTable"));
    // This symbol is data, not a function: its address is already that of the first row, while the
    // two symbols above must be called to get a table.
    checkTable_ = static_cast<const APICheckEntry*>(module_.symbol("gCheckTable"));
    ASSERT_NE(getApiTable_, nullptr);
    ASSERT_NE(getCheckTable_, nullptr);
    ASSERT_NE(checkTable_, nullptr);
  }

  std::vector<Row> methodRows() const {
    std::vector<Row> rows;
    // The walk stops at the first row with a null api, so the terminating row is left out. A table
    // without one would be read past its end, and a live row needs a non-null method because a
    // std::string is built from it.
    for (const APIMethodEntry* e = getApiTable_(); e->api != nullptr; ++e) {
      rows.push_back({e->api, e->version, e->method});
    }
    return rows;
  }
  std::vector<Row> checkRows() const {
    std::vector<Row> rows;
    for (const APICheckEntry* e = getCheckTable_(); e->api != nullptr; ++e) {
      rows.push_back({e->api, e->version, e->method});
    }
    return rows;
  }

  // The three pointers below point into the loaded module and are good only while it stays loaded.
  vexotest::ModuleHandle module_;
  GetAPITableFunc getApiTable_ = nullptr;
  GetAPICheckTableFunc getCheckTable_ = nullptr;
  const APICheckEntry* checkTable_ = nullptr;
};

TEST_F(ModuleAbi, ExportsExactlyTheThreeEntryPoints) {
  std::set<std::string> names;
  for (const std::string& name : vexotest::ExportedSymbols(VEXO_TEST_MODULE_PATH)) {
    names.insert(name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"GetAPITable", "GetAPICheckTable", "gCheckTable"}));
  // The method table must not be reachable by name, so callers get it through GetAPITable.
  EXPECT_EQ(module_.symbol("gAPITable"), nullptr);
  // The exported check table is the five rows and the terminating row.
  EXPECT_EQ(vexotest::SymbolSize(VEXO_TEST_MODULE_PATH, "gCheckTable"), 6 * sizeof(APICheckEntry));
}

// The sizes that the device's host reads with 32-bit pointers, from the rows as this build
// lays them out (their layout is the model's, above): every field is a pointer or the 32-bit
// version padded to one, and each of them takes 4 bytes there. A field more in a row, or a row
// more in the exported table, changes them.
TEST_F(ModuleAbi, TablesTakeTheDevicesSizesWith32BitPointers) {
  // With 8-byte pointers this is 32 / 8 = 4 fields, and the check row gives 48 / 8 = 6. Multiplied
  // by 4 bytes they become the 16 and 24 expected below.
  const size_t methodFields = sizeof(APIMethodEntry) / sizeof(void*);
  const size_t checkFields = sizeof(APICheckEntry) / sizeof(void*);
  // Integer division drops a remainder, so the field counts mean something only if the row is a
  // whole number of pointers.
  EXPECT_EQ(sizeof(APIMethodEntry) % sizeof(void*), 0u);
  EXPECT_EQ(sizeof(APICheckEntry) % sizeof(void*), 0u);
  EXPECT_EQ(methodFields * 4, 16u);
  EXPECT_EQ(checkFields * 4, 24u);
  // The symbol's size covers the terminating row as well: 5 + 1 = 6 rows of 6 fields, so 6 * 6 * 4
  // = 144.
  const size_t checkRows =
      vexotest::SymbolSize(VEXO_TEST_MODULE_PATH, "gCheckTable") / sizeof(APICheckEntry);
  EXPECT_EQ(checkRows * checkFields * 4, 144u);
  // The method table has no exported symbol whose size could be read, so its rows are counted by
  // walking: 1 + 5 = 6, and 6 * 4 * 4 = 96.
  size_t methodRows = 1;  // the terminating row
  for (const APIMethodEntry* e = getApiTable_(); e->api != nullptr; ++e) ++methodRows;
  EXPECT_EQ(methodRows * methodFields * 4, 96u);
}

// The settings class's members that the module needs: a settings library that has these
// loads it (RTLD_NOW), whatever else it adds. One more here stops the module loading against
// every library without it.
TEST_F(ModuleAbi, ImportsOnlyTheSettingsClassMembersItHasAlwaysUsed) {
  const std::string kClass = "VexoSyslogSetting::";
  std::set<std::string> members;
  for (const std::string& name : vexotest::ImportedSymbols(VEXO_TEST_MODULE_PATH)) {
    int status = 0;
    // Given no buffer, __cxa_demangle allocates the result with malloc, and the caller frees it.
    // For a name that is not a mangled C++ one it returns null with a nonzero status; the raw name
    // is then used, and freeing null does nothing. The text is copied before the free.
    char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    const std::string text = status == 0 ? demangled : name;
    std::free(demangled);
    // The prefix must stand at position 0, which leaves out names that merely mention the class
    // further on. Cutting at the parenthesis drops the parameter list, so overloads, and the
    // several symbols a constructor may have, count as one member.
    if (text.rfind(kClass, 0) == 0) members.insert(text.substr(0, text.find('(')));
  }
  std::set<std::string> expected;
  // The [abi:cxx11] tag is part of the symbol's name: libstdc++ gives it to functions returning
  // its newer std::string, and the demangler prints it before the parameter list.
  for (const char* member : {"VexoSyslogSetting",
                             "~VexoSyslogSetting",
                             "SettingLoad",
                             "SettingSave",
                             "ServiceGet",
                             "ServiceSet",
                             "ServerGet[abi:cxx11]",
                             "ServerSet",
                             "PortGet",
                             "PortSet",
                             "TransModeGet",
                             "TransModeSet",
                             "SSLGet",
                             "SSLSet",
                             "FormatGet",
                             "FormatSet",
                             "SeverityStrGet[abi:cxx11]",
                             "SeverityStrSet",
                             "FacilityFilterGet[abi:cxx11]",
                             "FacilityFilterSet",
                             "CertPathSet",
                             "SendTestLogMsg",
                             "ServiceEnable"}) {
    expected.insert(kClass + member);
  }
  // Equality of sets works both ways: a member the module stops importing fails the test just as
  // an additional one does.
  EXPECT_EQ(members, expected);
}

TEST_F(ModuleAbi, TablesAreConstantAndStable) {
  EXPECT_EQ(getCheckTable_(), checkTable_);
  EXPECT_EQ(getApiTable_(), getApiTable_());
  EXPECT_EQ(getCheckTable_(), getCheckTable_());
  // The tables lie in the module's read-only data, not on a heap.
  Dl_info info;
  // Unlike most C calls, dladdr returns 0 on failure. It fails for an address that lies in no
  // loaded object, such as one on the heap.
  ASSERT_NE(dladdr(getApiTable_(), &info), 0);
  EXPECT_NE(std::strstr(info.dli_fname, "VEXO.Core.SyslogClient.so"), nullptr);
  ASSERT_NE(dladdr(checkTable_, &info), 0);
  EXPECT_STREQ(info.dli_sname, "gCheckTable");
}

// The walks elsewhere look at api alone to find the end; this test also holds the remaining fields
// of the terminating row to zero.
TEST_F(ModuleAbi, TablesEndInAllZeroRows) {
  const APIMethodEntry* m = getApiTable_();
  while (m->api != nullptr) ++m;
  EXPECT_EQ(m->version, 0);
  EXPECT_EQ(m->method, nullptr);
  EXPECT_EQ(m->handler, nullptr);
  const APICheckEntry* c = getCheckTable_();
  while (c->api != nullptr) ++c;
  EXPECT_EQ(c->version, 0);
  EXPECT_EQ(c->method, nullptr);
  EXPECT_EQ(c->check, nullptr);
  EXPECT_EQ(c->reserved1, nullptr);
  EXPECT_EQ(c->reserved2, nullptr);
}

TEST_F(ModuleAbi, RowsAreTheFiveMethodsInTheirTablesOrders) {
  EXPECT_EQ(methodRows(), kMethodOrder);
  EXPECT_EQ(checkRows(), kCheckOrder);
}

TEST_F(ModuleAbi, EveryRowPointsAtAFunctionOfTheModule) {
  for (const APIMethodEntry* e = getApiTable_(); e->api != nullptr; ++e) {
    Dl_info info;
    ASSERT_NE(dladdr(reinterpret_cast<void*>(e->handler), &info), 0) << e->method;
    EXPECT_NE(std::strstr(info.dli_fname, "VEXO.Core.SyslogClient.so"), nullptr) << e->method;
  }
  for (const APICheckEntry* e = getCheckTable_(); e->api != nullptr; ++e) {
    Dl_info info;
    ASSERT_NE(dladdr(reinterpret_cast<void*>(e->check), &info), 0) << e->method;
    EXPECT_NE(std::strstr(info.dli_fname, "VEXO.Core.SyslogClient.so"), nullptr) << e->method;
    // The reserved fields must be null in live rows too, not just in the terminating one.
    EXPECT_EQ(e->reserved1, nullptr) << e->method;
    EXPECT_EQ(e->reserved2, nullptr) << e->method;
  }
}

TEST_F(ModuleAbi, MethodAndCheckRowsPairOneToOne) {
  std::vector<Row> methods = methodRows();
  std::vector<Row> checks = checkRows();
  ASSERT_EQ(methods.size(), checks.size());
  for (const Row& m : methods) {
    // Counting in both tables is what makes the pairing one to one. With methods {get, get} and
    // checks {get, set}, the sizes match and this count is 1 both times; the count of 2 in the
    // method table is what fails.
    EXPECT_EQ(std::count(checks.begin(), checks.end(), m), 1) << m.api << " " << m.method;
    EXPECT_EQ(std::count(methods.begin(), methods.end(), m), 1) << m.api << " " << m.method;
  }
}

TEST_F(ModuleAbi, PassThroughMethodsShareOneCheck) {
  std::vector<APICheckFunc> passThrough;
  for (const APICheckEntry* e = getCheckTable_(); e->api != nullptr; ++e) {
    std::string method = e->method;
    if (method == "get" || method == "upload" || method == "download") {
      passThrough.push_back(e->check);
    }
  }
  // A fatal check, because the lines below index three elements. They arrive in check table order:
  // get, download, upload.
  ASSERT_EQ(passThrough.size(), 3u);
  EXPECT_EQ(passThrough[0], passThrough[1]);
  EXPECT_EQ(passThrough[1], passThrough[2]);
  // The pass-through check lets an empty request through and leaves the response alone.
  VEXO::APIRequest request;
  VEXO::APIResponse response;
  EXPECT_TRUE(passThrough[0](&request, &response));
}

}  // namespace
