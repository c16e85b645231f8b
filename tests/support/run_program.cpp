#include "support/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <sstream>

extern char** environ;

namespace corvanta_test {

Run run_program(const std::string& program, const std::vector<std::string>& args, const TempDir& dir,
                const std::vector<std::string>& unset_env) {
    Run result;
    const std::string out_path = (dir / "stdout.txt").string();
    const std::string err_path = (dir / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        bool keep = true;
        for (const auto& name : unset_env) {
            if (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=') keep = false;
        }
        if (keep) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return result;
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(out_path);
    result.err = readFile(err_path);
    return result;
}

Probe probe_file(const std::string& path, const std::string& entries, const TempDir& dir) {
    const Run r = run_program("ffprobe",
                              {"-v", "error", "-count_packets", "-show_entries", entries, "-of",
                               "default=noprint_wrappers=0", path},
                              dir);
    Probe probe;
    if (r.exit_code != 0) return probe;
    std::istringstream in(r.out);
    std::string line;
    std::map<std::string, std::string>* section = nullptr;
    while (std::getline(in, line)) {
        if (line == "[STREAM]") section = &probe.streams.emplace_back();
        else if (line == "[FORMAT]") section = &probe.format;
        else if (line.rfind("[/", 0) == 0) section = nullptr;
        const auto eq = line.find('=');
        if (eq != std::string::npos && section) (*section)[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return probe;
}

Run decode_file(const std::string& path, const TempDir& dir) {
    return run_program("ffmpeg", {"-nostdin", "-v", "error", "-i", path, "-f", "null", "-"}, dir);
}

}  // namespace corvanta_test
