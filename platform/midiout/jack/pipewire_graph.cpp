// The PipeWire daemon's profiler, heard on a thread loop of our own: which
// nodes of our graph were late in which cycle.
#include "pipewire_graph.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#ifdef REFLASH_HAVE_PIPEWIRE
// pipewire.h first: newer profiler.h needs what it defines.
#include <pipewire/pipewire.h>
#include <pipewire/extensions/profiler.h>
#include <pipewire/impl.h>
#include <spa/param/profiler.h>
#include <spa/pod/parser.h>
#endif

namespace platform::jack {

#ifdef REFLASH_HAVE_PIPEWIRE
namespace {

// A node's state in the daemon's shared activation record: woken for the
// cycle, and running. Either at a cycle's end means the node was late: one
// not yet running reads what the next cycle brings, and one still running
// marks itself finished when it ends, over the wake-up of the next cycle,
// which it then skips.
constexpr int kTriggered = 1;
constexpr int kAwake = 2;

// Late nodes kept for the outputs to look back on: many seconds of cycles.
constexpr std::size_t kLateKept = 4096;

struct Block {
    std::string name;
    std::int64_t signalNs = 0;
    int status = 0;
};

// A driver's or follower's block: Struct(Int id, String name, Long
// prev_signal, Long signal, Long awake, Long finish, Int status, ...).
// Newer daemons add fields after these.
bool ParseBlock(const spa_pod* value, Block& block)
{
    spa_pod_parser parser;
    spa_pod_parser_pod(&parser, value);
    spa_pod_frame frame;
    if (spa_pod_parser_push_struct(&parser, &frame) < 0)
        return false;
    int32_t id = 0;
    int32_t status = 0;
    const char* name = nullptr;
    int64_t prevSignal = 0, signal = 0, awake = 0, finish = 0;
    if (spa_pod_parser_get(&parser, SPA_POD_Int(&id), SPA_POD_String(&name), SPA_POD_Long(&prevSignal),
                           SPA_POD_Long(&signal), SPA_POD_Long(&awake), SPA_POD_Long(&finish), SPA_POD_Int(&status),
                           nullptr) < 0)
        return false;
    block.name = name ? name : "";
    block.signalNs = signal;
    block.status = status;
    return true;
}

}  // namespace

struct PipeWireGraph::Impl {
    PipeWireGraph* owner = nullptr;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    pw_proxy* profiler = nullptr;
    spa_hook coreListener{};
    spa_hook registryListener{};
    spa_hook profilerListener{};
    int syncSeq = -1;
    bool synced = false;
    bool failed = false;

    static void OnGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict*)
    {
        auto* self = static_cast<Impl*>(data);
        if (self->profiler || std::strcmp(type, PW_TYPE_INTERFACE_Profiler) != 0)
            return;
        self->profiler =
            static_cast<pw_proxy*>(pw_registry_bind(self->registry, id, type, PW_VERSION_PROFILER, 0));
        if (!self->profiler)
            return;
        static const pw_profiler_events events = [] {
            pw_profiler_events e{};
            e.version = PW_VERSION_PROFILER_EVENTS;
            e.profile = [](void* d, const spa_pod* pod) { static_cast<Impl*>(d)->owner->profile(pod); };
            return e;
        }();
        pw_proxy_add_object_listener(self->profiler, &self->profilerListener, &events, self);
    }

    static void OnDone(void* data, uint32_t id, int seq)
    {
        auto* self = static_cast<Impl*>(data);
        if (id == PW_ID_CORE && seq == self->syncSeq) {
            self->synced = true;
            pw_thread_loop_signal(self->loop, false);
        }
    }

    static void OnError(void* data, uint32_t id, int, int, const char*)
    {
        auto* self = static_cast<Impl*>(data);
        if (id == PW_ID_CORE) {
            self->failed = true;
            pw_thread_loop_signal(self->loop, false);
        }
    }

    ~Impl()
    {
        if (loop)
            pw_thread_loop_stop(loop);
        if (profiler)
            pw_proxy_destroy(profiler);
        if (registry)
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        if (core)
            pw_core_disconnect(core);
        if (context)
            pw_context_destroy(context);
        if (loop)
            pw_thread_loop_destroy(loop);
    }
};

#else
// Built without libpipewire: no daemon's word is to be had.
struct PipeWireGraph::Impl {
    PipeWireGraph* owner = nullptr;
};

std::unique_ptr<PipeWireGraph> PipeWireGraph::Watch(const std::string&, std::chrono::milliseconds) { return nullptr; }
#endif

PipeWireGraph::PipeWireGraph(std::string nodeName) : nodeName_(std::move(nodeName)), impl_(std::make_unique<Impl>())
{
    impl_->owner = this;
}

PipeWireGraph::~PipeWireGraph()
{
    // The profiler's thread ends before what it writes goes.
    impl_.reset();
}

#ifdef REFLASH_HAVE_PIPEWIRE
std::unique_ptr<PipeWireGraph> PipeWireGraph::Watch(const std::string& nodeName, std::chrono::milliseconds timeout)
{
    pw_init(nullptr, nullptr);
    std::unique_ptr<PipeWireGraph> graph(new PipeWireGraph(nodeName));
    Impl& impl = *graph->impl_;
    impl.loop = pw_thread_loop_new("reflash-graph", nullptr);
    if (!impl.loop)
        return nullptr;
    impl.context = pw_context_new(pw_thread_loop_get_loop(impl.loop), nullptr, 0);
    if (!impl.context)
        return nullptr;
    // The profiler's protocol, on our side of the socket.
    if (!pw_context_load_module(impl.context, "libpipewire-module-profiler", nullptr, nullptr))
        return nullptr;
    if (pw_thread_loop_start(impl.loop) != 0)
        return nullptr;

    pw_thread_loop_lock(impl.loop);
    // The same daemon as the JACK library's: the default remote, or PIPEWIRE_REMOTE.
    impl.core = pw_context_connect(impl.context, nullptr, 0);
    bool bound = false;
    if (impl.core) {
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.done = &Impl::OnDone;
            e.error = &Impl::OnError;
            return e;
        }();
        pw_core_add_listener(impl.core, &impl.coreListener, &coreEvents, &impl);
        impl.registry = pw_core_get_registry(impl.core, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events registryEvents = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = &Impl::OnGlobal;
            return e;
        }();
        pw_registry_add_listener(impl.registry, &impl.registryListener, &registryEvents, &impl);
        // Every global has been told once the daemon answers this.
        impl.syncSeq = pw_core_sync(impl.core, PW_ID_CORE, 0);
        timespec until{};
        pw_thread_loop_get_time(impl.loop, &until, std::chrono::nanoseconds(timeout).count());
        while (!impl.synced && !impl.failed)
            if (pw_thread_loop_timed_wait_full(impl.loop, &until) != 0)
                break;
        bound = impl.synced && !impl.failed && impl.profiler;
    }
    pw_thread_loop_unlock(impl.loop);
    if (!bound)
        return nullptr;
    return graph;
}
#endif

std::int64_t PipeWireGraph::toldUntil() const
{
    std::lock_guard lock(mutex_);
    return oursSeen_ ? toldUntil_ : anyToldUntil_;
}

std::vector<std::int64_t> PipeWireGraph::lateBetween(std::int64_t from, std::int64_t to, const std::string& node) const
{
    std::lock_guard lock(mutex_);
    const bool named = nodes_.count(node) != 0;
    std::vector<std::int64_t> times;
    for (const Late& late : late_)
        if (late.signalNs >= from && late.signalNs <= to && (!named || late.node == node))
            times.push_back(late.signalNs);
    return times;
}

#ifdef REFLASH_HAVE_PIPEWIRE
void PipeWireGraph::profile(const void* data)
{
    const auto* pod = static_cast<const spa_pod*>(data);
    if (!spa_pod_is_struct(pod))
        return;
    const void* body = SPA_POD_BODY_CONST(pod);
    const uint32_t size = SPA_POD_BODY_SIZE(pod);
    for (auto* item = static_cast<const spa_pod*>(body); spa_pod_is_inside(body, size, item);
         item = static_cast<const spa_pod*>(spa_pod_next(item))) {
        if (!spa_pod_is_object_type(item, SPA_TYPE_OBJECT_Profiler))
            continue;
        // One driver's cycle: its start, and each follower's state at its end.
        const auto* object = reinterpret_cast<const spa_pod_object*>(item);
        Block driver;
        bool haveDriver = false;
        bool ours = false;
        std::vector<Block> followers;
        for (const spa_pod_prop* prop = spa_pod_prop_first(&object->body);
             spa_pod_prop_is_inside(&object->body, SPA_POD_BODY_SIZE(object), prop); prop = spa_pod_prop_next(prop)) {
            Block block;
            if (prop->key == SPA_PROFILER_driverBlock && ParseBlock(&prop->value, block)) {
                ours = ours || block.name == nodeName_;
                driver = std::move(block);
                haveDriver = true;
            } else if (prop->key == SPA_PROFILER_followerBlock && ParseBlock(&prop->value, block)) {
                ours = ours || block.name == nodeName_;
                followers.push_back(std::move(block));
            }
        }
        if (!haveDriver)
            continue;
        std::lock_guard lock(mutex_);
        // Until our node shows (a daemon that names it otherwise than the
        // JACK library does), every driver's cycles count as ours.
        anyToldUntil_ = std::max(anyToldUntil_, driver.signalNs);
        oursSeen_ = oursSeen_ || ours;
        if (ours)
            toldUntil_ = std::max(toldUntil_, driver.signalNs);
        else if (oursSeen_)
            continue;
        for (const Block& follower : followers) {
            nodes_.insert(follower.name);
            if ((follower.status != kTriggered && follower.status != kAwake) || follower.signalNs <= 0)
                continue;
            // The daemon may tell of one cycle twice: when it found the
            // cycle unfinished, and when it completed it.
            if (std::none_of(late_.begin(), late_.end(), [&](const Late& late) {
                    return late.signalNs == follower.signalNs && late.node == follower.name;
                })) {
                late_.push_back({follower.signalNs, follower.name});
                if (late_.size() > kLateKept)
                    late_.pop_front();
            }
        }
    }
}

#else
void PipeWireGraph::profile(const void*) {}
#endif

}  // namespace platform::jack
