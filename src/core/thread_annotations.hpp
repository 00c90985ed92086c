// Clang's thread-safety attributes under short names: which lock guards a member, which
// locks a function needs, takes or gives back. Under clang with -Wthread-safety the
// compiler checks every access against them; under other compilers they expand to
// nothing. libstdc++'s std::mutex carries no such attributes, so guarded members are
// locked through core::Mutex (core/mutex.hpp).
#pragma once

#if defined(__clang__)
#define CORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORVANE_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a "capability" named by the string in reports).
#define CAPABILITY(name) CORVANE_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY CORVANE_THREAD_ANNOTATION(scoped_lockable)

// The member is read and written only with the lock held (shared for reading, when the
// lock has a shared mode).
#define GUARDED_BY(x) CORVANE_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to is read and written only with the lock held.
#define PT_GUARDED_BY(x) CORVANE_THREAD_ANNOTATION(pt_guarded_by(x))

// The caller holds the lock (exclusive, or at least shared) when it calls the function.
#define REQUIRES(...) CORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) CORVANE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller does not hold the lock: the function takes it itself.
#define EXCLUDES(...) CORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes the lock (no argument: the object's own) and returns holding it.
#define ACQUIRE(...) CORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) CORVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// The function takes the lock when it returns the given value.
#define TRY_ACQUIRE(...) CORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) CORVANE_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// The function gives the lock back: exclusive, shared, or whichever way it was held.
#define RELEASE(...) CORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) CORVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) CORVANE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))

// The function returns the lock named (so that callers can name it in their own
// attributes).
#define RETURN_CAPABILITY(x) CORVANE_THREAD_ANNOTATION(lock_returned(x))
// The function is not checked: for the few places whose locking the analysis cannot
// follow. Say why beside each one.
#define NO_THREAD_SAFETY_ANALYSIS CORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
