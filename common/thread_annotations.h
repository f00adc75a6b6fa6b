// thread_annotations.h
// Clang's thread-safety attributes under short names, so that the compiler
// checks which lock guards which member (-Wthread-safety); under GCC they
// expand to nothing. Locks that carry them are in common/mutex.h.
#pragma once

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(x) THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
// A member read or written only under the lock.
#define GUARDED_BY(x) THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is read or written only under the lock.
#define PT_GUARDED_BY(x) THREAD_ANNOTATION(pt_guarded_by(x))
// A function called only with the locks held.
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function called only without the locks (it takes them).
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes the locks and returns holding them.
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that lets the locks go.
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function after which the caller is known to hold the locks.
#define ASSERT_CAPABILITY(x) THREAD_ANNOTATION(assert_capability(x))
// A function that returns a reference to the lock.
#define RETURN_CAPABILITY(x) THREAD_ANNOTATION(lock_returned(x))
// A function the analysis leaves alone; say at each why it is sound.
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)
