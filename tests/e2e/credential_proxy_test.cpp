// A coding agent under `tarn run --agent`: its code reaches the agent's API
// through the credential proxy and gets the API's answer, while the host's
// real credential stays out of the box's environment, every file the run
// leaves, the receipts and tarn's own output.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../kvo_sandbox/credential_proxy/tls_upstream.h"
#include "../tool/managed_project.h"
#include "../tool/tarn_binary.h"

namespace tarn::test {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kAgent = R"(import json, os, urllib.request
request = urllib.request.Request(
    os.environ["ANTHROPIC_BASE_URL"] + "/v1/messages?beta=true", data=b'{"model": "m"}',
    headers={"Authorization": "Bearer " + os.environ["ANTHROPIC_AUTH_TOKEN"], "Content-Type": "application/json"})
answer = urllib.request.urlopen(request, timeout=60).read().decode()
with open("environment.json", "w") as f:
    json.dump(dict(os.environ), f)
print(json.dumps({"answer": answer, "environment": dict(os.environ)}))
)";

// For this process and the tarn it starts: the API host's name leads to a
// local address, and the only certificate trusted is the local server's.
// Undone when the test ends.
class RedirectedApi {
public:
    RedirectedApi(const stdfs::path& hosts, const stdfs::path& ca_file) {
        ok_ = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              bind(hosts, "/etc/hosts") && bind(ca_file, "/etc/ssl/certs/ca-certificates.crt");
        if (!ok_) error_ = std::strerror(errno);
    }
    ~RedirectedApi() {
        for (auto it = bound_.rbegin(); it != bound_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    }
    RedirectedApi(const RedirectedApi&) = delete;
    RedirectedApi& operator=(const RedirectedApi&) = delete;
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

private:
    bool bind(const stdfs::path& source, const stdfs::path& target) {
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
        bound_.push_back(target);
        return true;
    }
    bool ok_ = false;
    std::string error_;
    std::vector<stdfs::path> bound_;
};

// The regular files under the directories whose bytes contain the needle.
std::vector<stdfs::path> files_holding(const std::vector<stdfs::path>& dirs, const std::string& needle) {
    std::vector<stdfs::path> found;
    for (const auto& dir : dirs)
        for (const auto& entry : stdfs::recursive_directory_iterator(dir, stdfs::directory_options::skip_permission_denied))
            if (entry.is_regular_file() && !entry.is_symlink() && slurp(entry.path()).find(needle) != std::string::npos)
                found.push_back(entry.path());
    return found;
}

TEST(CredentialProxy, AnAgentReachesItsApiButNeverHoldsTheRealCredential) {
    if (::geteuid() != 0) GTEST_SKIP() << "redirecting the API host to a local server needs root";
    const std::string credential = "sk-ant-e2e-4be1c07d93";
    kvo::test::TlsUpstream api("127.77.0.1", 443, "api.anthropic.com");
    api.answer_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 24\r\n\r\n"
                    "{\"reply\":\"from the api\"}");
    TmpDir scratch("/var/tmp");
    write_file(scratch.path() / "hosts", "127.0.0.1 localhost\n127.77.0.1 api.anthropic.com\n");
    const RedirectedApi redirect(scratch.path() / "hosts", api.ca_file());
    ASSERT_TRUE(redirect.ok()) << redirect.error();

    ManagedProject managed;
    const auto project = managed.open();
    write_file(managed.root() / "agent.py", kAgent);
    // Passing the credential's variable in would hand the box the real
    // credential, were the proxy not to take it out.
    managed.write_config("[run.env]\npass = [\"ANTHROPIC_API_KEY\"]\n");
    ASSERT_EQ(run_tarn("trust", managed.root()).status, 0);
    managed.state.env.set("ANTHROPIC_API_KEY", credential);
    managed.state.env.unset("ANTHROPIC_AUTH_TOKEN");
    managed.state.env.unset("KVO_CREDENTIAL_PROXY");

    const auto run = run_tarn("run --agent claude --allow-net api.anthropic.com -- python agent.py", managed.root());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto seen = nlohmann::json::parse(run.out);
    EXPECT_EQ(seen["answer"], "{\"reply\":\"from the api\"}");
    const auto& environment = seen["environment"];
    const std::string token = environment.value("ANTHROPIC_AUTH_TOKEN", "");
    EXPECT_TRUE(token.starts_with("kvo-proxy-")) << environment.dump();
    EXPECT_FALSE(environment.contains("ANTHROPIC_API_KEY")) << environment.dump();

    // The API got the real credential, and nothing of the box's token.
    const auto received = api.received();
    ASSERT_EQ(received.size(), 1U);
    EXPECT_NE(received[0].head.find("\r\nx-api-key: " + credential + "\r\n"), std::string::npos) << received[0].head;
    EXPECT_NE(received[0].head.find("\r\nHost: api.anthropic.com\r\n"), std::string::npos) << received[0].head;
    EXPECT_EQ(received[0].head.find(token), std::string::npos) << received[0].head;

    const std::vector<stdfs::path> left = {managed.root(), project.state_dir, managed.state.cache(),
                                           managed.state.home()};
    EXPECT_EQ(run.out.find(credential), std::string::npos);
    EXPECT_EQ(run.err.find(credential), std::string::npos) << run.err;
    EXPECT_EQ(files_holding(left, credential), std::vector<stdfs::path>{});
    // The search sees what the box wrote: its token is there to find.
    EXPECT_EQ(files_holding(left, token), std::vector<stdfs::path>{managed.root() / "environment.json"});
    EXPECT_FALSE(files_holding({project.state_dir}, "agent.py").empty());  // the receipt was searched too
}

}  // namespace
}  // namespace tarn::test
