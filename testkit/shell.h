// Shell commands for the process-level and end-to-end tests.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace sh
{

// text as one word for /bin/sh.
inline std::string quoted(const std::string &text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// What command writes on stdout.
inline std::string output_of(const std::string &command)
{
    std::string out;
    if (std::FILE *p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

struct ran {
    int code;        // -1: did not end normally
    std::string out; // stdout and stderr
};

inline ran run(const std::string &command)
{
    std::string out;
    std::FILE *p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return {-1, ""};
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, got);
    int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The lines of a file that begin with prefix, such as one call of a trace.
inline std::vector<std::string> lines_of(const std::string &path, const std::string &prefix)
{
    std::ifstream in(path);
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    return found;
}

} // namespace sh
