#pragma once
// GPU contexts on a headless EGL display (Mesa's surfaceless platform; llvmpipe renders in
// software): our EAGLContext and its share group.
//  - Context::create(kOpenGLES3) or (kOpenGLES2) gives a context of that API or null; a
//    context made with a share group shares textures, buffers and programs with the other
//    contexts of that group.
//  - A context is current on at most one thread at a time (EGL refuses a second thread), so
//    work that makes a context current should do it through ScopedCurrent, which puts the
//    thread's previous context back when it ends and so never leaves a context bound to a
//    thread that happens to pass by.
//  - The display is opened once per process and never terminated: Mesa's driver leaves
//    memory that LeakSanitizer reports after eglTerminate, and a process exit frees it anyway.
#include <EGL/egl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace platform::gpu {

enum class API { kOpenGLES2 = 2, kOpenGLES3 = 3 };

class Context;

// The set of contexts that share GL objects.
class ShareGroup {
public:
    ShareGroup() = default;
    ShareGroup(const ShareGroup&) = delete;
    ShareGroup& operator=(const ShareGroup&) = delete;
    size_t contextCount() const;

private:
    friend class Context;
    mutable std::mutex mutex_;
    std::vector<EGLContext> members_;
};

class Context : public std::enable_shared_from_this<Context> {
public:
    // Null when EGL cannot make such a context (or the ES 3 test switch is on). Without a
    // share group the context starts a group of its own.
    static std::shared_ptr<Context> create(API api, std::shared_ptr<ShareGroup> sharegroup = nullptr);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    API api() const { return api_; }
    const std::shared_ptr<ShareGroup>& sharegroup() const { return sharegroup_; }
    EGLContext eglContext() const { return context_; }

    // Makes `context` current on the calling thread (null: no context). False, logged, when
    // EGL refuses (the context is current on another thread, for one).
    static bool setCurrentContext(const std::shared_ptr<Context>& context);
    static std::shared_ptr<Context> currentContext();
    bool isCurrent() const;

    // GL extensions of this context (known once it has been current).
    bool hasExtension(std::string_view name) const;
    // GL_VERSION and GL_RENDERER of this context (known once it has been current).
    std::string versionString() const;
    std::string rendererString() const;

    // Test switch: while on, creating an OpenGL ES 3 context fails, so the ES 2 paths run.
    static void setES3CreationFailsForTesting(bool fails);
    static bool es3CreationFailsForTesting();

    // The EGL display, opened on first use; EGL_NO_DISPLAY when there is none.
    static EGLDisplay display();
    // Whether the display has been opened (or tried) already; asking opens nothing.
    static bool isDisplayOpen();

private:
    Context(API api, EGLContext context, std::shared_ptr<ShareGroup> group);
    void loadInfoIfNeeded();

    API api_;
    EGLContext context_;
    std::shared_ptr<ShareGroup> sharegroup_;
    mutable std::mutex infoMutex_;
    bool infoLoaded_ = false;
    std::set<std::string, std::less<>> extensions_;
    std::string version_;
    std::string renderer_;
};

using ContextPtr = std::shared_ptr<Context>;

// Makes a context current for a scope and restores the thread's previous context (or none)
// at the end. Nothing changes when the context is already current.
class ScopedCurrent {
public:
    explicit ScopedCurrent(const ContextPtr& context);
    ~ScopedCurrent();
    ScopedCurrent(const ScopedCurrent&) = delete;
    ScopedCurrent& operator=(const ScopedCurrent&) = delete;
    // The context is current (false when there was none or EGL refused).
    bool ok() const { return ok_; }

private:
    ContextPtr previous_;
    bool switched_ = false;
    bool ok_ = false;
};

// Runs `work` holding `lock` with `context` current (what a view does to read its drawable
// back); false, without running it, when the context cannot be made current.
bool runWithContextCurrent(std::recursive_mutex& lock, const ContextPtr& context, const std::function<void()>& work);

}  // namespace platform::gpu
