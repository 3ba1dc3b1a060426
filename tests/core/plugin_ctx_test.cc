/*
 * Creates, looks up and removes plugins by name through a PluginCtx, using a fake plugin that
 * counts its removals. Constructors are registered first; a context then builds an instance on
 * CreateMust and keeps it under its name. Misuse such as a repeated registration ends the process
 * with exit code 1, so those cases run in death-test child processes and compare what the child
 * wrote to stderr.
 */
#include "core/plugin_ctx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct FakePlugin : IPluginIf, PluginBase {
  explicit FakePlugin(PluginCtx& ctx) { InitPluginBase(ctx); }
  // A counter, not a flag, so that a test can tell a second removal of the same instance from the
  // first.
  void OnRemove(PluginCtx&) override { ++removed; }
  int removed = 0;
};

PluginCreator MakeFake() {
  return [](PluginCtx& ctx) { return PluginResult(std::make_unique<FakePlugin>(ctx)); };
}

// The constructor table is process-wide: each test registers its own names.
TEST(PluginCtx, CreatesGetsAndRemovesByName) {
  PluginRegister("ctx-a", MakeFake());
  PluginRegister("ctx-b", MakeFake());
  int marker = 0;
  // This address belongs to an int, not to a CThreadCtx. It serves only for the pointer comparison
  // with a->Tctx below, so nothing in this test may dereference it.
  auto* tctx = reinterpret_cast<CThreadCtx*>(&marker);
  PluginCtx ctx(tctx);
  EXPECT_THAT(ctx.GetAllPlugNames(), IsEmpty());  // registered is not created
  auto names = RegisteredPluginNames();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "ctx-a"), names.end());

  auto* a = dynamic_cast<FakePlugin*>(ctx.CreateMust("ctx-a"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Tctx, tctx);
  EXPECT_EQ(ctx.Get("ctx-a"), a);
  EXPECT_EQ(ctx.Get("ctx-b"), nullptr);
  EXPECT_THAT(ctx.GetAllPlugNames(), ElementsAre("ctx-a"));

  EXPECT_EQ(ctx.RemovePlugins("ctx-b").message(), "plugins-remove ctx-b does not exist ");  // never created
  EXPECT_EQ(ctx.RemovePlugins("nope").message(), "plugins-remove nope does not exist ");  // never registered
  EXPECT_TRUE(ctx.RemovePlugins("ctx-a").ok());
  EXPECT_EQ(a->removed, 1);
  EXPECT_EQ(ctx.Get("ctx-a"), a);  // removal leaves the instance in the table

  auto* b = dynamic_cast<FakePlugin*>(ctx.CreateMust("ctx-b"));
  ctx.OnRemove();
  // Plugin a was already told once by RemovePlugins and is still in the table, so the context-wide
  // removal reaches it again: 1 + 1 = 2. Plugin b gets its first call here.
  EXPECT_EQ(a->removed, 2);
  EXPECT_EQ(b->removed, 1);
}

TEST(PluginCtx, ConstructorReturningNoPluginKeepsNothing) {
  PluginRegister("ctx-null", [](PluginCtx&) { return PluginResult(nullptr); });
  PluginCtx ctx(nullptr);
  // A constructor that returns null without an error is no failure: CreateMust hands the null
  // back, and the name is not listed as created.
  EXPECT_EQ(ctx.CreateMust("ctx-null"), nullptr);
  EXPECT_THAT(ctx.GetAllPlugNames(), IsEmpty());
}

TEST(PluginCtx, PublishedInfo) {
  PluginCtx ctx(nullptr);
  EXPECT_EQ(ctx.GetPluginInfo("k"), nullptr);
  ctx.AddInfo("k", std::string("v"));
  ASSERT_NE(ctx.GetPluginInfo("k"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*ctx.GetPluginInfo("k")), "v");
}

TEST(PluginCtxDeath, ProgrammingErrorsEndTheProcessWithTheirMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::function<void()> action;
    const char* message;
  };
  const Case cases[] = {
      {"registered twice",
       [] {
         PluginRegister("dup", MakeFake());
         PluginRegister("dup", MakeFake());
       },
       "^ can't register the same plugin twice dup \n$"},
      {"unknown", [] { PluginCtx(nullptr).CreateMust("inventory-agent"); },
       "^plugin inventory-agent does not exist\n$"},
      {"created twice",
       [] {
         PluginRegister("inventory-agent", MakeFake());
         PluginCtx ctx(nullptr);
         ctx.CreateMust("inventory-agent");
         ctx.CreateMust("inventory-agent");
       },
       "^plugin inventory-agent already created\n$"},
      {"constructor failed",
       [] {
         PluginRegister("bad", [](PluginCtx&) { return PluginResult(base::Error::New("no token")); });
         PluginCtx(nullptr).CreateMust("bad");
       },
       "^could not add plugin bad: no token\n$"},
      {"info twice",
       [] {
         PluginCtx ctx(nullptr);
         ctx.AddInfo("k", 1);
         ctx.AddInfo("k", 2);
       },
       "^can't add the same plugin info 'k' twice\n$"},
  };
  for (const Case& c : cases) {
    // The action runs in the child alone. The registration of inventory-agent by one case
    // therefore never reaches the case that needs the name to be unknown.
    EXPECT_EXIT(c.action(), ::testing::ExitedWithCode(1), c.message) << c.what;
  }
}

}  // namespace
}  // namespace core
