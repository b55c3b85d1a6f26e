/*
 * Opens one headless EGL display per process on first use and creates OpenGL ES contexts on it,
 * tracking which contexts share objects in a ShareGroup member list guarded by the group's mutex.
 * The current context is known twice, as EGL's binding and as the thread-local weak pointer
 * tCurrent, and currentContext trusts tCurrent only while EGL agrees. GL version, renderer and
 * extensions are read the first time setCurrentContext binds a context and cached under
 * infoMutex_. ScopedCurrent and runWithContextCurrent add restore-on-exit on top of
 * setCurrentContext.
 */
#include "platform/gpu/Context.h"

#include <EGL/eglext.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "platform/gpu/GL.h"
#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"
#include "platform/runtime/ProcessExit.h"

namespace platform::gpu {

namespace {

// Atomic so a test can set it from any thread without a lock.
std::atomic<bool> gES3Fails{false};

// The thread's current context as this layer made it.
thread_local std::weak_ptr<Context> tCurrent;

// Outcome of the single display probe; display stays EGL_NO_DISPLAY on any failure, which callers
// treat as having no GPU.
struct DisplayState {
    EGLDisplay display = EGL_NO_DISPLAY;
    bool noConfigContext = false;
    EGLConfig config = nullptr;  // used when configless contexts are unavailable
};

DisplayState openDisplay() {
    DisplayState s;
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    EGLDisplay d = EGL_NO_DISPLAY;
    // When the extension entry point is missing, d stays EGL_NO_DISPLAY and the failure is logged
    // below.
    if (getPlatformDisplay) d = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (d == EGL_NO_DISPLAY) {
        RVLogError(kRVLogTagProcessing, "EGL: no surfaceless display (0x%x)", static_cast<unsigned>(eglGetError()));
        return s;
    }
    EGLint major = 0;
    EGLint minor = 0;
    if (!eglInitialize(d, &major, &minor)) {
        RVLogError(kRVLogTagProcessing, "EGL: eglInitialize failed (0x%x); is libgl1-mesa-dri installed?",
                   static_cast<unsigned>(eglGetError()));
        return s;
    }
    const char* exts = eglQueryString(d, EGL_EXTENSIONS);
    const std::string extensions = exts ? exts : "";
    // Extension names match only as whole space-separated words, so a name that is a prefix of a
    // longer one does not count.
    auto has = [&](const char* name) {
        std::istringstream in(extensions);
        std::string word;
        while (in >> word) {
            if (word == name) return true;
        }
        return false;
    };
    if (!has("EGL_KHR_surfaceless_context")) {
        RVLogError(kRVLogTagProcessing, "EGL: the display has no surfaceless contexts");
        return s;
    }
    s.noConfigContext = has("EGL_KHR_no_config_context");
    if (!s.noConfigContext) {
        const EGLint attrs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8,
                                EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_NONE};
        EGLint count = 0;
        if (!eglChooseConfig(d, attrs, &s.config, 1, &count) || count < 1) {
            RVLogError(kRVLogTagProcessing, "EGL: no RGBA8 configuration for OpenGL ES");
            return s;
        }
    }
    // Never terminated (see the header). Mesa tears its displays down in an exit handler:
    // the library's threads wind down before it.
    ProcessExit::armAfterLibraryInit();
    s.display = d;
    return s;
}

std::atomic<bool> gDisplayOpened{false};

const DisplayState& displayState() {
    // A function-local static is initialised once even under concurrent first calls; the flag is
    // raised before the attempt, so isDisplayOpen is also true after a failed open.
    static const DisplayState state = [] {
        gDisplayOpened.store(true);
        return openDisplay();
    }();
    return state;
}

bool makeCurrentRaw(EGLContext c) {
    const EGLDisplay d = Context::display();
    // With no display nothing can be bound, so only a request to unbind counts as success.
    if (d == EGL_NO_DISPLAY) return c == EGL_NO_CONTEXT;
    return eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, c) == EGL_TRUE;
}

}  // namespace

size_t ShareGroup::contextCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return members_.size();
}

EGLDisplay Context::display() { return displayState().display; }

bool Context::isDisplayOpen() { return gDisplayOpened.load(); }

void Context::setES3CreationFailsForTesting(bool fails) { gES3Fails.store(fails); }
bool Context::es3CreationFailsForTesting() { return gES3Fails.load(); }

std::shared_ptr<Context> Context::create(API api, std::shared_ptr<ShareGroup> sharegroup) {
    if (api == API::kOpenGLES3 && gES3Fails.load()) return nullptr;
    const auto& ds = displayState();
    if (ds.display == EGL_NO_DISPLAY) return nullptr;
    if (!sharegroup) sharegroup = std::make_shared<ShareGroup>();
    if (!eglBindAPI(EGL_OPENGL_ES_API)) {
        RVLogError(kRVLogTagProcessing, "EGL: eglBindAPI failed (0x%x)", static_cast<unsigned>(eglGetError()));
        return nullptr;
    }
    const EGLint attrs[] = {EGL_CONTEXT_MAJOR_VERSION, api == API::kOpenGLES3 ? 3 : 2, EGL_NONE};
    EGLContext c = EGL_NO_CONTEXT;
    {
        // The group's lock keeps the context we share with alive during the call.
        std::lock_guard<std::mutex> lock(sharegroup->mutex_);
        // Every member shares the group's objects, so the first one serves; an empty group means
        // the new context shares with nothing.
        const EGLContext shareWith = sharegroup->members_.empty() ? EGL_NO_CONTEXT : sharegroup->members_.front();
        c = eglCreateContext(ds.display, ds.noConfigContext ? EGL_NO_CONFIG_KHR : ds.config, shareWith, attrs);
        if (c != EGL_NO_CONTEXT) sharegroup->members_.push_back(c);
    }
    if (c == EGL_NO_CONTEXT) {
        RVLogError(kRVLogTagProcessing, "EGL: cannot create an OpenGL ES %d context (0x%x)", static_cast<int>(api),
                   static_cast<unsigned>(eglGetError()));
        return nullptr;
    }
    // The driver may add exit handlers of its own with its first context.
    static std::once_flag armed;
    // call_once runs this once per process, after the first successful context, however many
    // threads create contexts.
    std::call_once(armed, [] { ProcessExit::armAfterLibraryInit(); });
    return std::shared_ptr<Context>(new Context(api, c, std::move(sharegroup)));
}

Context::Context(API api, EGLContext context, std::shared_ptr<ShareGroup> group)
    : api_(api), context_(context), sharegroup_(std::move(group)) {}

Context::~Context() {
    // Release the calling thread's binding first: EGL defers destruction of a current context.
    if (eglGetCurrentContext() == context_) {
        makeCurrentRaw(EGL_NO_CONTEXT);
        tCurrent.reset();
    }
    // Leaving members_ under the lock before destruction means create never picks this context to
    // share with once it is going away.
    std::lock_guard<std::mutex> lock(sharegroup_->mutex_);
    auto& m = sharegroup_->members_;
    m.erase(std::remove(m.begin(), m.end(), context_), m.end());
    eglDestroyContext(display(), context_);
}

bool Context::setCurrentContext(const std::shared_ptr<Context>& context) {
    const EGLContext c = context ? context->context_ : EGL_NO_CONTEXT;
    // Both must agree: when EGL has the context bound but tCurrent points elsewhere or has
    // expired, the call still rebinds and refreshes tCurrent.
    if (eglGetCurrentContext() == c && tCurrent.lock() == context) return true;
    if (!makeCurrentRaw(c)) {
        RVLogError(kRVLogTagProcessing, "EGL: eglMakeCurrent failed (0x%x)", static_cast<unsigned>(eglGetError()));
        return false;
    }
    tCurrent = context;
    // glGetString needs a current context, so the info is loaded only after the bind succeeds.
    if (context) context->loadInfoIfNeeded();
    return true;
}

std::shared_ptr<Context> Context::currentContext() {
    auto c = tCurrent.lock();
    // If something rebound EGL directly, the remembered context is no longer current and null is
    // returned instead of a stale pointer.
    if (c && eglGetCurrentContext() != c->context_) return nullptr;
    return c;
}

bool Context::isCurrent() const { return eglGetCurrentContext() == context_; }

void Context::loadInfoIfNeeded() {
    std::lock_guard<std::mutex> lock(infoMutex_);
    if (infoLoaded_) return;
    // The flag is set before reading, so strings that come back null stay empty and are not asked
    // for again.
    infoLoaded_ = true;
    if (const auto* v = reinterpret_cast<const char*>(glGetString(GL_VERSION))) version_ = v;
    if (const auto* r = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) renderer_ = r;
    if (const auto* e = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS))) {
        std::istringstream in(e);
        std::string word;
        while (in >> word) extensions_.insert(word);
    }
}

bool Context::hasExtension(std::string_view name) const {
    std::lock_guard<std::mutex> lock(infoMutex_);
    // The set's transparent comparator lets a string_view be looked up without building a
    // std::string.
    return extensions_.find(name) != extensions_.end();
}

std::string Context::versionString() const {
    std::lock_guard<std::mutex> lock(infoMutex_);
    return version_;
}

std::string Context::rendererString() const {
    std::lock_guard<std::mutex> lock(infoMutex_);
    return renderer_;
}

ScopedCurrent::ScopedCurrent(const ContextPtr& context) {
    if (!context) return;
    // Already current: ok, but switched_ stays false, so the destructor leaves the binding alone.
    if (context->isCurrent()) {
        ok_ = true;
        return;
    }
    // Captured before switching; a null previous context makes the destructor unbind.
    previous_ = Context::currentContext();
    ok_ = Context::setCurrentContext(context);
    switched_ = ok_;
}

ScopedCurrent::~ScopedCurrent() {
    if (switched_) Context::setCurrentContext(previous_);
}

bool runWithContextCurrent(std::recursive_mutex& lock, const ContextPtr& context, const std::function<void()>& work) {
    std::lock_guard<std::recursive_mutex> held(lock);
    // Declared after the lock guard, so the previous context is restored before the lock is
    // released.
    ScopedCurrent current(context);
    if (!current.ok()) return false;
    work();
    return true;
}

}  // namespace platform::gpu
