#include "IStreamEncoder.h"

#include "../testing/StreamEncoderTesting.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace mediaenc {

namespace {

// The absolute path of the file that holds this code: the library, or the program it is linked into.
std::string ownFile() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&createStreamEncoder), &info) != 0 && info.dli_fname &&
        info.dli_fname[0] == '/')
        return info.dli_fname;
    // The program itself is named as it was started, possibly relative to a folder left since.
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return std::string();
    path[n] = '\0';
    return path;
}

}  // namespace

std::vector<std::string> moduleCandidates() {
    std::vector<std::string> out;
    const std::string file = ownFile();
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos)
        return out;
    const std::string folder = file.substr(0, slash);
    out.push_back(folder + "/" + kStreamEncoderModuleName);
    const std::string bin = "/bin";
    if (folder.size() >= bin.size() && folder.compare(folder.size() - bin.size(), bin.size(), bin) == 0)
        out.push_back(folder.substr(0, folder.size() - bin.size()) + "/lib/" + kStreamEncoderModuleName);
    return out;
}

KdCreateStreamEncoderFn loadFactory(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        // Only absolute paths: a bare name would have the loader search its folders.
        if (path.empty() || path[0] != '/' || access(path.c_str(), F_OK) != 0)
            continue;
        // Kept for the life of the process: FFmpeg's log callback points into it.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* error = dlerror();
            std::fprintf(stderr, "Could not load the stream encoder: %s\n", error ? error : path.c_str());
            continue;
        }
        if (auto factory =
                reinterpret_cast<KdCreateStreamEncoderFn>(dlsym(handle, kStreamEncoderFactoryName)))
            return factory;
        std::fprintf(stderr, "Could not load the stream encoder: %s has no %s\n", path.c_str(),
                     kStreamEncoderFactoryName);
        dlclose(handle);
    }
    std::fprintf(stderr, "Could not find the stream encoder %s\n", kStreamEncoderModuleName);
    return nullptr;
}

namespace {

std::mutex g_mutex;
KdCreateStreamEncoderFn g_factory = nullptr;  // once found, kept
std::vector<std::string> g_testPaths;

}  // namespace

std::unique_ptr<IStreamEncoder> createStreamEncoder() {
    KdCreateStreamEncoderFn factory = nullptr;
    {
        // A module that is missing is looked for again by the next stream.
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_factory)
            g_factory = loadFactory(g_testPaths.empty() ? moduleCandidates() : g_testPaths);
        factory = g_factory;
    }
    if (!factory)
        return nullptr;
    return std::unique_ptr<IStreamEncoder>(factory());
}

void setModulePathsForTests(const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_testPaths = paths;
    g_factory = nullptr;
}

}  // namespace mediaenc
