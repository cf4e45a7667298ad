// A fresh state directory, cache directory and home under /var/tmp for one
// test, set in the environment (and so inherited by a tarn child process).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tmpdir.h"

namespace tarn::test {

// Remembers each variable's value the first time set or unset touches it, and puts every one back
// on destruction. Copying is deleted so that two objects cannot restore the same variables.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        // Variables that had a value get it back; those that did not exist are removed again.
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        // Only the first value is kept, so repeated calls still restore what was there before this
        // object touched the variable.
        if (saved_.count(name)) return;
        const char* value = ::getenv(name.c_str());
        // nullopt marks a variable that did not exist, which the destructor unsets rather than
        // setting to empty.
        saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

class StateEnv {
public:
    StateEnv() {
        // Only home is created here. The state and cache paths are named in the environment
        // without being created.
        std::filesystem::create_directories(home());
        env.set("TARN_STATE_DIR", state().string());
        env.set("TARN_CACHE_DIR", cache().string());
        env.set("HOME", home().string());
        // Unsetting leaves no XDG_ values from the host in the environment for the test or its
        // child processes.
        env.unset("XDG_STATE_HOME");
        env.unset("XDG_CACHE_HOME");
    }
    std::filesystem::path state() const { return dir_.path() / "state"; }
    std::filesystem::path cache() const { return dir_.path() / "cache"; }
    std::filesystem::path home() const { return dir_.path() / "home"; }
    ScopedEnv env;

private:
    // Declared after env, so it is destroyed first: the directory is removed before the variables
    // naming it are restored.
    TmpDir dir_{"/var/tmp"};
};

}  // namespace tarn::test
