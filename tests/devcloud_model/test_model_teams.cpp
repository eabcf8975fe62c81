// Team areas with roles, the all-folders command, messages, the public library and the white list of
// devcloud's model, through the command handlers.
#include <gtest/gtest.h>

#include <algorithm>

#include "ModelHarness.h"

namespace {

using kdtest::ModelHarness;

constexpr int64_t kAlice = 4242;
constexpr int64_t kBob = 4343;
constexpr int64_t kCarol = 4444;
constexpr int64_t kDave = 4545;
constexpr int64_t kTeam = 90001;
constexpr int64_t kTwin = 90002;  // another team area with the same name

// Alice owns kTeam, Bob is a member, Carol a reader and Dave has no part in it; kTwin has only
// Alice. The expected codes and push targets below follow from this.
class ModelTeams : public ::testing::Test {
protected:
    void SetUp() override {
        using devcloud::Role;
        ASSERT_TRUE(h.model
                        .createTeam(kTeam, "Team",
                                    {{kAlice, Role::Owner}, {kBob, Role::Member}, {kCarol, Role::Reader}})
                        .ok());
        ASSERT_TRUE(h.model.createTeam(kTwin, "Team", {{kAlice, Role::Member}}).ok());
        // Creating the teams announces items as well. They are dropped here so that a test sees
        // only what it causes itself.
        h.takePushed();
    }

    // The pairs keep the order of the reply, so comparing with a list also checks the order.
    std::vector<std::pair<int64_t, std::string>> groups(int64_t user) {
        ModelHarness::Reply r = h.call(3000, user, user);
        EXPECT_EQ(r.e, "");
        EXPECT_TRUE(r.body["groups"].isArray());
        std::vector<std::pair<int64_t, std::string>> out;
        for (const Json::Value& g : r.body["groups"])
            out.emplace_back(g["groupUserId"].asInt64(), g["userNick"].asString());
        return out;
    }

    // Taking the items empties the harness, and those of other types are lost. A test that needs
    // two types from one change has to call takePushed itself. Targets are sorted but repeats
    // stay, so two items for one user count as two.
    std::vector<int64_t> pushedTargets(int type) {
        std::vector<int64_t> out;
        for (const ModelHarness::Pushed& p : h.takePushed())
            if (p.item["type"].asInt() == type)
                out.push_back(p.target);
        std::sort(out.begin(), out.end());
        return out;
    }

    ModelHarness h;
};

TEST_F(ModelTeams, GroupListKeepsTwoTeamAreasOfTheSameNameApart) {
    using Groups = std::vector<std::pair<int64_t, std::string>>;
    // Only the id tells the two areas apart, so a list keyed by name would lose one of them.
    EXPECT_EQ(groups(kAlice), (Groups{{kTeam, "Team"}, {kTwin, "Team"}}));
    EXPECT_EQ(groups(kCarol), (Groups{{kTeam, "Team"}}));
    ModelHarness::Reply none = h.call(3000, kDave, kDave);
    EXPECT_EQ(devcloud::jsonText(none.body), R"({"groups":[]})");
}

TEST_F(ModelTeams, AllFoldersNamesTheTeamAreasAndListsEverySpace) {
    ASSERT_EQ(h.call(10, kAlice, kAlice, R"({"dirs":[{"name":"mine","operation":1}]})").e, "");
    // Bob makes this folder, yet Alice's reply has to show it.
    ASSERT_EQ(h.call(10, kBob, kTeam, R"({"dirs":[{"name":"shared","operation":1}]})").e, "");
    ModelHarness::Reply r = h.call(3, kAlice, kAlice);
    ASSERT_EQ(r.e, "");
    // The ids become the member names of the object, so they are strings here and numbers in
    // Metas.
    EXPECT_EQ(devcloud::jsonText(r.body["groupNames"]), R"({"90001":"Team","90002":"Team"})");
    const Json::Value& metas = r.body["Metas"];
    ASSERT_EQ(metas.size(), 3u);
    EXPECT_EQ(metas[0]["userId"].asInt64(), kAlice);
    ASSERT_EQ(metas[0]["dirs"].size(), 1u);
    EXPECT_EQ(metas[0]["dirs"][0]["name"].asString(), "mine");
    EXPECT_EQ(metas[1]["userId"].asInt64(), kTeam);
    ASSERT_EQ(metas[1]["dirs"].size(), 1u);
    EXPECT_EQ(metas[1]["dirs"][0]["name"].asString(), "shared");
    EXPECT_EQ(metas[2]["userId"].asInt64(), kTwin);
    // No folder was made in kTwin, but its dirs must still be an array and not null.
    EXPECT_TRUE(metas[2]["dirs"].isArray());
}

// The code -500 means that the space exists but the user lacks the right; -600 means that there is
// no such space.
TEST_F(ModelTeams, RolesDecideWhoMayReadAndChange) {
    struct Row {
        int64_t user;
        int64_t space;
        int command;
        std::string body;
        std::string e;
    };
    const std::string create = R"({"dirs":[{"name":"x","operation":1}]})";
    // The rows run in order. Carol looks up "/x" before Bob makes "x", so a lookup that finds
    // nothing is no refusal either.
    const std::vector<Row> rows = {
        {kCarol, kTeam, 1, "{}", ""},
        {kCarol, kTeam, 5, "{}", ""},
        {kCarol, kTeam, 10, create, "-500"},
        {kCarol, kTeam, 10, R"({"dirs":[{"name":"/x","operation":5}]})", ""},
        {kBob, kTeam, 10, create, ""},
        {kDave, kTeam, 1, "{}", "-500"},
        {kDave, kTeam, 10, create, "-500"},
        {kAlice, 123456, 1, "{}", "-600"},
        {kAlice, kBob, 1, "{}", "-500"},
        {kBob, kTwin, 5, "{}", "-500"},
    };
    // Otherwise Alice's try at Bob's space would be like the row with 123456 and get -600 instead
    // of -500.
    ASSERT_EQ(h.call(1, kBob, kBob).e, "");  // makes Bob's personal space
    for (const Row& row : rows)
        EXPECT_EQ(h.call(row.command, row.user, row.space, row.body).e, row.e)
            << row.user << " " << row.space << " " << row.command;
}

// A reader and an outsider are turned away with -500. Bob may rename, but a name with a slash or
// an empty list gives 1.
TEST_F(ModelTeams, RenameByAMemberRaisesTheStampAndTellsEveryMember) {
    const int64_t before = h.model.stamp(kTeam);
    EXPECT_EQ(h.call(3400, kCarol, kTeam, R"({"groups":[{"userNick":"Readers"}]})").e, "-500");
    EXPECT_EQ(h.call(3400, kDave, kTeam, R"({"groups":[{"userNick":"Other"}]})").e, "-500");
    EXPECT_EQ(h.call(3400, kBob, kTeam, R"({"groups":[{"userNick":"a/b"}]})").e, "1");
    EXPECT_EQ(h.call(3400, kBob, kTeam, R"({"groups":[]})").e, "1");
    h.takePushed();
    ASSERT_EQ(h.call(3400, kBob, kTeam, R"({"groups":[{"userNick":"新名字"}]})").e, "");
    EXPECT_GT(h.model.stamp(kTeam), before);
    // Taken once into a variable, because both the team items and the space item are looked for in
    // the same batch.
    std::vector<ModelHarness::Pushed> pushed = h.takePushed();
    std::vector<int64_t> teamTargets;
    bool spaceItem = false;
    for (const ModelHarness::Pushed& p : pushed) {
        if (p.item["type"].asInt() == 4)
            teamTargets.push_back(p.target);
        if (p.item["type"].asInt() == 2 && p.item["cid"].asInt64() == kTeam)
            spaceItem = true;
    }
    std::sort(teamTargets.begin(), teamTargets.end());
    // Bob made the change himself and is told as well.
    EXPECT_EQ(teamTargets, (std::vector<int64_t>{kAlice, kBob, kCarol}));
    EXPECT_TRUE(spaceItem);
    EXPECT_EQ(groups(kCarol), (std::vector<std::pair<int64_t, std::string>>{{kTeam, "新名字"}}));
}

TEST_F(ModelTeams, QuitRemovesTheMembership) {
    ASSERT_EQ(h.call(3200, kBob, kTeam).e, "");
    EXPECT_TRUE(groups(kBob).empty());
    EXPECT_EQ(h.call(1, kBob, kTeam).e, "-500");
    // Bob is still told, although he is no longer a member by then.
    EXPECT_EQ(pushedTargets(4), (std::vector<int64_t>{kAlice, kBob, kCarol}));
    // Having left, Bob is an outsider to an existing team, hence -500. An unknown space and no
    // space at all both give -600.
    EXPECT_EQ(h.call(3200, kBob, kTeam).e, "-500");
    EXPECT_EQ(h.call(3200, kBob, 5555).e, "-600");
    EXPECT_EQ(h.call(3200, kBob, std::nullopt).e, "-600");
}

TEST_F(ModelTeams, MembershipChangesFromAnotherClientAreAnnounced) {
    ASSERT_TRUE(h.model.setMember(kTwin, kDave, devcloud::Role::Reader).ok());
    // The new member is told along with Alice, who was there before.
    EXPECT_EQ(pushedTargets(4), (std::vector<int64_t>{kAlice, kDave}));
    EXPECT_EQ(groups(kDave), (std::vector<std::pair<int64_t, std::string>>{{kTwin, "Team"}}));
    // No role means removal from the team.
    ASSERT_TRUE(h.model.setMember(kTwin, kDave, std::nullopt).ok());
    EXPECT_TRUE(groups(kDave).empty());
    // This command makes Alice's personal space, so the id is already taken when createTeam asks
    // for it.
    ASSERT_EQ(h.call(1, kAlice, kAlice).e, "");
    EXPECT_EQ(h.model.createTeam(kAlice, "Mine", {}).e, "1");  // a personal space is no team area
}

TEST_F(ModelTeams, QuotaListsThePersonalSpaceAndEveryTeamArea) {
    int64_t id = 0;
    int64_t version = 0;
    ASSERT_TRUE(h.model.seedFile(kTeam, "/t.bin", std::string(4096, 't'), id, version).ok());
    // The command is sent in the team's space, yet the list begins with the caller's personal
    // space.
    ModelHarness::Reply r = h.call(1800, kAlice, kTeam, R"({"specify":"false"})");
    ASSERT_EQ(r.e, "");
    const Json::Value& c = r.body["capacity"];
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0]["type"].asInt(), 1);
    EXPECT_EQ(c[0]["id"].asInt64(), kAlice);
    EXPECT_EQ(c[1]["type"].asInt(), 2);
    EXPECT_EQ(c[1]["id"].asInt64(), kTeam);
    EXPECT_EQ(c[1]["name"].asString(), "Team");
    // The value counts units of 1024 bytes: the 4096 bytes seeded above give 4.
    EXPECT_EQ(c[1]["currentQuota"].asInt64(), 4);
    EXPECT_EQ(c[1]["maxQuota"].asInt64(), 10 * 1024 * 1024);
    EXPECT_EQ(c[2]["id"].asInt64(), kTwin);
}

TEST_F(ModelTeams, MessagesComeNewestFirstOnceAndAreAnnounced) {
    EXPECT_EQ(devcloud::jsonText(h.call(4000, kAlice, kAlice).body), R"({"messages":[]})");
    h.model.addMessage(kAlice, devcloud::Message{"第一条", "https://web.example/notice", true});
    h.model.addMessage(kAlice, devcloud::Message{"second", "", false});
    // Two messages give two items; they are not merged.
    EXPECT_EQ(pushedTargets(1), (std::vector<int64_t>{kAlice, kAlice}));
    ModelHarness::Reply r = h.call(4000, kAlice, kAlice);
    ASSERT_EQ(r.body["messages"].size(), 2u);
    // An empty url is left out of the reply instead of being sent as "".
    EXPECT_EQ(devcloud::jsonText(r.body["messages"][0]), R"({"isSSO":false,"message":"second"})");
    EXPECT_EQ(r.body["messages"][1]["message"].asString(), "第一条");
    EXPECT_EQ(r.body["messages"][1]["url"].asString(), "https://web.example/notice");
    EXPECT_TRUE(r.body["messages"][1]["isSSO"].asBool());
    // Reading the messages uses them up, so the second call finds none.
    EXPECT_EQ(h.call(4000, kAlice, kAlice).body["messages"].size(), 0u);
    EXPECT_EQ(h.call(4000, kBob, kBob).body["messages"].size(), 0u);
}

TEST_F(ModelTeams, PublicLibraryAndWhiteList) {
    EXPECT_EQ(devcloud::jsonText(h.call(8000, kAlice, kAlice).body), R"({"dirs":[]})");
    // Both entries have the same name on purpose; they must stay two, told apart by index and id.
    h.model.setPublicLibrary({{"公共", 1, 77}, {"公共", 2, 78}});
    ModelHarness::Reply lib = h.call(8000, kAlice, kAlice);
    ASSERT_EQ(lib.body["dirs"].size(), 2u);
    EXPECT_EQ(lib.body["dirs"][1]["id"].asInt64(), 78);
    EXPECT_EQ(lib.body["dirs"][1]["index"].asInt64(), 2);
    EXPECT_EQ(devcloud::jsonText(h.call(28000, kAlice, kAlice).body), R"({"result":false})");
    h.model.setWhiteListed(kAlice, true);
    EXPECT_EQ(devcloud::jsonText(h.call(28000, kAlice, kAlice).body), R"({"result":true})");
}

}  // namespace
