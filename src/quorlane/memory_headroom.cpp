#include "quorlane/memory_headroom.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/saturating.hpp"

namespace quorlane {

using planekit::saturating_mul;
using planekit::saturating_sub;

namespace {

/// A whole file's first line, or "" when it cannot be read.
std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

/// A decimal byte count; false for anything else ("max" included).
bool parse_bytes(const std::string& text, std::uint64_t& value) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str()) return false;
    value = v;
    return true;
}

/// The value of `key` in a "key value" file (memory.stat, /proc/self/status),
/// or `fallback`.
std::uint64_t keyed_value(const std::string& path, const std::string& key, std::uint64_t fallback) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
            (line[key.size()] == ' ' || line[key.size()] == '\t')) {
            std::uint64_t v;
            std::size_t i = key.size();
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            if (parse_bytes(line.substr(i), v)) return v;
        }
    }
    return fallback;
}

/// mountinfo escapes blanks and backslashes in paths as \ooo (octal).
std::string unescape_octal(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() &&
            std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
            out +=
                static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) parts.push_back(part);
    return parts;
}

/// One cgroup hierarchy that carries the memory controller.
struct MemoryHierarchy {
    bool v2 = false;
    std::string mount_root;   // the group that the mount shows at its mount point
    std::string mount_point;  // where it is mounted
    std::string group;        // this process's group within the hierarchy
};

/// The limit, usage and reclaimable cache files of one cgroup version.
struct CgroupFiles {
    const char* limit;
    const char* usage;
    const char* inactive_file;  // key in memory.stat
};

constexpr CgroupFiles kV2Files{"memory.max", "memory.current", "inactive_file"};
constexpr CgroupFiles kV1Files{"memory.limit_in_bytes", "memory.usage_in_bytes",
                               "total_inactive_file"};

/// Memory hierarchies from /proc/self/mountinfo, completed with this process's
/// group in each from /proc/self/cgroup.
std::vector<MemoryHierarchy> memory_hierarchies(const std::string& root) {
    std::vector<MemoryHierarchy> found;
    std::ifstream mounts(root + "/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        const std::vector<std::string> f = split(line, ' ');
        const auto dash = std::find(f.begin(), f.end(), "-");
        if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
        const std::string& type = *(dash + 1);
        const bool v2 = type == "cgroup2";
        bool v1_memory = false;
        if (type == "cgroup") {
            for (const std::string& option : split(*(dash + 3), ',')) {
                v1_memory = v1_memory || option == "memory";
            }
        }
        if (v2 || v1_memory) found.push_back({v2, unescape_octal(f[3]), unescape_octal(f[4]), ""});
    }
    std::ifstream groups(root + "/proc/self/cgroup");
    while (std::getline(groups, line)) {
        // hierarchy-id:controllers:path; the path may itself hold colons.
        const std::size_t a = line.find(':');
        const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        const bool v2 = line.compare(0, a, "0") == 0 && controllers.empty();
        bool memory = false;
        for (const std::string& c : split(controllers, ',')) memory = memory || c == "memory";
        for (MemoryHierarchy& h : found) {
            if ((h.v2 && v2) || (!h.v2 && memory)) h.group = path;
        }
    }
    return found;
}

/// The headroom the groups of one hierarchy allow, from this process's group
/// up to the mount point.
std::uint64_t hierarchy_headroom(const std::string& root, const MemoryHierarchy& h) {
    const CgroupFiles& files = h.v2 ? kV2Files : kV1Files;
    const std::string top = root + h.mount_point;
    // The group as seen below the mount: a group outside the mounted subtree
    // (a container that sees the host's path) is read at the mount point.
    std::string relative;
    if (h.mount_root == "/") {
        relative = h.group;
    } else if (h.group.compare(0, h.mount_root.size(), h.mount_root) == 0 &&
               (h.group.size() == h.mount_root.size() || h.group[h.mount_root.size()] == '/')) {
        relative = h.group.substr(h.mount_root.size());
    }
    while (!relative.empty() && relative.back() == '/') relative.pop_back();
    if (!std::ifstream(top + relative + "/" + files.usage)) relative.clear();

    std::uint64_t headroom = kNoMemoryLimit;
    for (;;) {
        const std::string dir = top + relative + "/";
        std::uint64_t limit;
        if (parse_bytes(first_line(dir + files.limit), limit)) {
            std::uint64_t usage = 0;
            parse_bytes(first_line(dir + files.usage), usage);
            const std::uint64_t cache = keyed_value(dir + "memory.stat", files.inactive_file, 0);
            headroom = std::min(headroom, saturating_sub(limit, saturating_sub(usage, cache)));
        }
        if (relative.empty()) break;
        relative.erase(relative.rfind('/'));
    }
    return headroom;
}

/// A field of /proc/self/status in bytes ("VmRSS", "VmSize", "VmData"), 0
/// when it cannot be read.
std::uint64_t status_bytes(const char* field) {
    return saturating_mul(keyed_value("/proc/self/status", std::string(field) + ":", 0), 1024);
}

std::uint64_t rlimit_headroom(int resource, const char* usage_field) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoMemoryLimit;
    return saturating_sub(static_cast<std::uint64_t>(limit.rlim_cur), status_bytes(usage_field));
}

}  // namespace

std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::uint64_t{64} << 30;
    return saturating_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size));
}

std::uint64_t cgroup_memory_headroom(const std::string& root) {
    std::uint64_t headroom = kNoMemoryLimit;
    for (const MemoryHierarchy& h : memory_hierarchies(root)) {
        headroom = std::min(headroom, hierarchy_headroom(root, h));
    }
    return headroom;
}

std::uint64_t idle_malloc_arenas() {
    char* text = nullptr;
    std::size_t length = 0;
    FILE* stream = open_memstream(&text, &length);
    if (stream == nullptr) return 0;
    const bool listed = malloc_info(0, stream) == 0;
    std::fclose(stream);
    const std::string xml = listed && text != nullptr ? std::string(text, length) : std::string();
    std::free(text);
    std::uint64_t arenas = 0;
    for (std::size_t at = xml.find("<heap nr="); at != std::string::npos;
         at = xml.find("<heap nr=", at + 1)) {
        ++arenas;
    }
    const std::uint64_t threads = keyed_value("/proc/self/status", "Threads:", 0);
    if (arenas == 0 || threads == 0) return 0;
    return saturating_sub(arenas, threads);
}

MemoryHeadroom process_memory_headroom() {
    MemoryHeadroom h;
    h.resident = std::min(saturating_sub(physical_memory_bytes(), status_bytes("VmRSS")),
                          cgroup_memory_headroom());
    h.address_space = rlimit_headroom(RLIMIT_AS, "VmSize");
    h.data = rlimit_headroom(RLIMIT_DATA, "VmData");
    return h;
}

}  // namespace quorlane
