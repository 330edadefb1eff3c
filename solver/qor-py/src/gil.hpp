// Interpreter-lock scopes.
//
// GilGuard: makes sure the current thread holds the interpreter lock for its
//   lifetime (PyGILState_Ensure/Release, re-entrant: a thread that already
//   holds the lock keeps it). Used around every call of a user callable that
//   may run on a worker thread, and in destructors that drop references.
// AllowThreads: releases the lock held by the current thread for its lifetime
//   (the Py_BEGIN/END_ALLOW_THREADS pair). Long computations run inside one,
//   so that worker threads evaluating user callables can take the lock
//   instead of waiting forever for a caller that holds it while it joins them.
#pragma once

#include <Python.h>

namespace _core {

class GilGuard {
public:
    GilGuard() : state_(PyGILState_Ensure()) {}
    ~GilGuard() { PyGILState_Release(state_); }
    GilGuard(const GilGuard&) = delete;
    GilGuard& operator=(const GilGuard&) = delete;

private:
    PyGILState_STATE state_;
};

class AllowThreads {
public:
    AllowThreads() : save_(PyEval_SaveThread()) {}
    ~AllowThreads() { PyEval_RestoreThread(save_); }
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;

private:
    PyThreadState* save_;
};

}  // namespace _core
