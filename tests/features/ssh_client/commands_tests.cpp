// The host-book commands as the front end calls them.
#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace halcyra::ssh_client {
namespace {

using testing::TestApp;

TEST(SshHostBookCommands, GroupsAndTheTree) {
  TestApp app;
  EXPECT_EQ(app.invoke("ssh_list_tree").dump(), R"({"groups":[],"hosts":[]})");
  auto blank = app.invoke("ssh_save_group", {{"name", "\u3000 "}});
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.error, "分组名称不能为空");

  auto saved = app.invoke("ssh_save_group", {{"name", " Servers "}});
  ASSERT_TRUE(saved.ok) << saved.error;
  std::string id = saved.value.get<std::string>();
  auto child = app.invoke("ssh_save_group", {{"name", "Web"}, {"parentId", id}});
  ASSERT_TRUE(child.ok);
  EXPECT_EQ(app.invoke("ssh_list_tree").dump(),
            R"({"groups":[{"id":")" + id + R"(","parentId":null,"name":"Servers"},{"id":")" +
                child.value.get<std::string>() + R"(","parentId":")" + id +
                R"(","name":"Web"}],"hosts":[]})");
  EXPECT_TRUE(app.invoke("ssh_delete_group", {{"id", id}}).value.is_null());
  EXPECT_EQ(app.invoke("ssh_delete_group", {{"id", id}}).error, "分组不存在");
}

TEST(SshHostBookCommands, ForwardRules) {
  TestApp app;
  auto not_object = app.invoke("ssh_forward_save", {{"rule", 5}});
  EXPECT_FALSE(not_object.ok);
  EXPECT_NE(not_object.error.find("struct SaveForward"), std::string::npos) << not_object.error;

  json::Json rule = {
      {"hostId", "h"}, {"name", ""}, {"kind", "local"}, {"listenHost", ""}, {"listenPort", 8080}};
  EXPECT_EQ(app.invoke("ssh_forward_save", {{"rule", rule}}).error, "本地转发需要目标地址和端口");
  rule["targetHost"] = "db";
  rule["targetPort"] = 5432;
  auto saved = app.invoke("ssh_forward_save", {{"rule", rule}});
  ASSERT_TRUE(saved.ok) << saved.error;
  auto list = app.invoke("ssh_forward_list");
  ASSERT_EQ(list.value["forwards"].size(), 1u);
  EXPECT_EQ(list.value["forwards"][0]["name"], "本地 8080");
  EXPECT_EQ(list.value["forwards"][0]["running"], false);
  EXPECT_TRUE(app.invoke("ssh_forward_delete", {{"id", saved.value}}).ok);
  EXPECT_EQ(app.invoke("ssh_forward_list").dump(), R"({"forwards":[]})");
}

// A null trustChanged reads as false: the form's own checks answer, not the argument reader.
TEST(SshHostBookCommands, LoginTestTakesANullTrustFlag) {
  TestApp app;
  json::Json form = {{"host", " "},      {"port", 22},           {"username", "u"},
                     {"authKind", "key"}, {"trustChanged", nullptr}};
  EXPECT_EQ(app.invoke("ssh_test_login", {{"login", form}}).error, "地址和用户名都不能为空");
}

}  // namespace
}  // namespace halcyra::ssh_client
