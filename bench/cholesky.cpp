// Sparse Cholesky benchmark driver: one matrix, one worker count.
//
// Usage: cholesky (--poisson N | --elastic N | --mtx FILE | --dense N) [--threads T] [--reps R] [--nrhs K]
//                 [--solve-reps S] [--factor-threads F] [--paired P] [--reference 0|1] [--factor 0|1]
//                 [--order-only 1|2] [--cholmod-only 1|2] [--default 1]
// Prints key=value lines: sizes, factor entries and flops, the seconds of
// ordering, analysis, factorisation (best of R, on F workers, T by default),
// one solve and a solve of K right-hand sides at once (best of S each, 3 by
// default, on T workers), the relative residual, the
// peak resident memory of the process (ours and the references run in
// separate processes; ours is taken after the factor and its solves of one
// right-hand side as CHOLMOD's alone after its METIS factor and one solve,
// block_peak_rss_mb after the block solves too); with METIS, the factor entries of its nested dissection; with
// CHOLMOD (supernodal, its METIS ordering), its factor time and its exact
// count of L for our ordering, which must equal ours, and its flops on both
// orderings (cholmod_fl: Common->fl, the exact factor's; cholmod_flops: what
// its supernodes compute, amalgamation zeros included, counted as ours are).
// With --paired P (and
// both ours and the references in this process) our solves and CHOLMOD's
// also alternate P times, best of each printed as paired_*: the fairest
// comparison on a loaded machine. With --order-only 1, only the orderings
// are compared: entries, flops, seconds and the columns of the widest root
// supernode before amalgamation (the top separator of a nested dissection),
// ours and METIS's; with 2 also the top levels of both elimination trees
// (columns of each subtree / of its separator / rows below the separator).
// --default 1 solves A x = 1 the way a static solve does (the automatic
// choice of qor_mech::solve_spd_sys, block 3 and the node coordinates for
// elasticity) and prints the
// solver it took and its time.
// --cholmod-only 1 runs CHOLMOD alone (its METIS ordering), the matrix
// handed over in its own form and ours freed: its peak memory in a process
// of its own; --cholmod-only 2 the same at CHOLMOD's default orderings (AMD,
// METIS when AMD's fill is poor, the better kept), printing the one it took.
// --dense N factors one dense N x N SPD matrix (a single front: the dense
// kernel's rate) and, with LAPACK, times dpotrf on it, the two alternating; both rates are printed in GFlop/s
// (N^3/3 flops, as Symbolic::flops counts) with their time ratio.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <memory>
#include <optional>
#include <random>
#include <sys/resource.h>
#include <string>
#include <variant>
#include <vector>

#include "cholesky_matrices.hpp"
#include "qor_linalg/sparse_chol/nested_dissection.hpp"
#include "qor_linalg/sparse_chol/sparse_cholesky.hpp"
#include "qor_linalg/sparse_chol/symbolic.hpp"
#include "qor_linalg/par.hpp"
#include "qor_mech/spd_solver.hpp"

#ifdef QOR_HAVE_METIS
#include <metis.h>
#endif
#ifdef QOR_HAVE_CHOLMOD
#include <cholmod.h>
#endif
#ifdef QOR_HAVE_LAPACK
extern "C" void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
#endif

using qor_linalg::CsrMatrix;
using namespace qor_linalg::sparse_chol;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU seconds of every thread of the process: on one worker, a factor's time
// less the time the loaded machine gave to other processes.
double process_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// CPU seconds of the calling thread (the orderings run on it alone).
double thread_cpu() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + 1e-6 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// VmRSS / VmHWM / VmSize / VmPeak of this process in MB ("VmHWM" etc.).
double status_mb(const char* key) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0.0;
    char line[256];
    double mb = 0.0;
    const std::size_t k = std::strlen(key);
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, key, k) == 0 && line[k] == ':') mb = std::strtod(line + k + 1, nullptr) / 1024.0;
    std::fclose(f);
    return mb;
}

// Starts a new peak of the resident memory (VmHWM) from the current use.
void reset_peak_rss() {
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

void print_peak_memory(const char* prefix = "") {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("%speak_rss_mb=%.1f\n", prefix, double(ru.ru_maxrss) / 1024.0);
}

#ifdef QOR_HAVE_METIS
std::vector<std::size_t> metis_order(const CsrMatrix& a) {
    const idx_t n = idx_t(a.nrows);
    std::vector<idx_t> xadj{0}, adj;
    for (std::size_t i = 0; i < a.nrows; ++i) {
        for (std::size_t e = a.row_ptr[i]; e < a.row_ptr[i + 1]; ++e)
            if (a.col_idx[e] != i) adj.push_back(idx_t(a.col_idx[e]));
        xadj.push_back(idx_t(adj.size()));
    }
    std::vector<idx_t> perm(a.nrows), iperm(a.nrows);
    idx_t nv = n;
    idx_t options[METIS_NOPTIONS];
    METIS_SetDefaultOptions(options);
    METIS_NodeND(&nv, xadj.data(), adj.data(), nullptr, options, perm.data(), iperm.data());
    return std::vector<std::size_t>(perm.begin(), perm.end());
}
#endif

#ifdef QOR_HAVE_CHOLMOD
cholmod_sparse* to_cholmod(const CsrMatrix& a, cholmod_common* cc) {
    std::size_t nz = 0;
    for (std::size_t i = 0; i < a.nrows; ++i)
        for (std::size_t e = a.row_ptr[i]; e < a.row_ptr[i + 1]; ++e) nz += a.col_idx[e] >= i;
    cholmod_sparse* m = cholmod_allocate_sparse(a.nrows, a.nrows, nz, 1, 1, -1, CHOLMOD_REAL, cc);
    auto* p = static_cast<int*>(m->p);
    auto* ix = static_cast<int*>(m->i);
    auto* x = static_cast<double*>(m->x);
    std::size_t k = 0;
    for (std::size_t i = 0; i < a.nrows; ++i) {  // row i of the upper part = column i of the lower
        p[i] = int(k);
        for (std::size_t e = a.row_ptr[i]; e < a.row_ptr[i + 1]; ++e)
            if (a.col_idx[e] >= i) {
                ix[k] = int(a.col_idx[e]);
                x[k++] = a.values[e];
            }
    }
    p[a.nrows] = int(k);
    return m;
}
#endif

#ifdef QOR_HAVE_CHOLMOD
// The threads CHOLMOD's BLAS runs its kernels on, as OpenBLAS says (it takes at most the
// processors this process may use, whatever OPENBLAS_NUM_THREADS asks); 0 where the BLAS
// loaded is not OpenBLAS and does not say.
int blas_threads() {
    using Count = int (*)();
    auto count = reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
    return count ? count() : 0;
}

// Flops of a supernodal factor as Symbolic::flops counts them (w*P*P + w*w*P
// + w*w*w/3 per supernode of w columns and P rows below them): what its
// factorisation computes, the zeros of its amalgamation included, where
// Common->fl counts the exact factor only.
double supernodal_flops(const cholmod_factor* l) {
    if (!l->is_super) return 0.0;
    const int* super = static_cast<const int*>(l->super);
    const int* pi = static_cast<const int*>(l->pi);
    double fl = 0.0;
    for (std::size_t s = 0; s < l->nsuper; ++s) {
        const double w = super[s + 1] - super[s];
        const double p = (pi[s + 1] - pi[s]) - w;
        fl += (w * p) * p + ((w * w) * p + (w * w * w) / 3.0);
    }
    return fl;
}

// CHOLMOD alone in this process, for its peak memory: the matrix made and
// handed over in CHOLMOD's own form (upper triangle, 32-bit indices), ours
// freed, then its METIS analysis, supernodal factor (best of reps) and one
// solve.
template <class Make>
int cholmod_alone(Make make, int reps, unsigned threads, bool own_orderings) {
    cholmod_common cc;
    cholmod_start(&cc);
    std::printf("cholmod_blas_threads=%d\n", blas_threads());
    // At its default orderings CHOLMOD also picks supernodal or simplicial itself
    // (supernodal where flops / nnz(L) reach Common->supernodal_switch, 40)
    if (!own_orderings) cc.supernodal = CHOLMOD_SUPERNODAL;
    cholmod_sparse* ca = nullptr;
    std::size_t n = 0;
    {
        const CsrMatrix a = make();
        n = a.nrows;
        std::printf("n=%zu\nnnz=%zu\nthreads=%u\n", a.nrows, a.nnz(), threads);
        ca = to_cholmod(a, &cc);
    }
    if (!own_orderings) {
        cc.nmethods = 1;
        cc.method[0].ordering = CHOLMOD_METIS;
        cc.postorder = 1;
    }
    double t0 = now();
    cholmod_factor* l = cholmod_analyze(ca, &cc);
    std::printf("cholmod_analyse_s=%.4f\ncholmod_fl=%.6e\n", now() - t0, cc.fl);
    if (own_orderings) {
        const int o = cc.method[cc.selected].ordering;
        std::printf("cholmod_ordering=%s\n", o == CHOLMOD_AMD ? "AMD" : o == CHOLMOD_METIS ? "METIS"
                                             : o == CHOLMOD_NESDIS ? "NESDIS" : o == CHOLMOD_NATURAL ? "natural"
                                                                                         : "other");
        std::printf("cholmod_supernodal=%d\n", int(l->is_super));
    }
    double t_cm = 1e300, cpu_cm = 1e300;
    for (int r = 0; r < std::max(reps, 1); ++r) {
        t0 = now();
        const double c0 = process_cpu();
        cholmod_factorize(ca, l, &cc);
        cpu_cm = std::min(cpu_cm, process_cpu() - c0);
        t_cm = std::min(t_cm, now() - t0);
    }
    cholmod_dense* b = cholmod_ones(n, 1, CHOLMOD_REAL, &cc);
    cholmod_dense* x = cholmod_solve(CHOLMOD_A, l, b, &cc);
    std::printf("cholmod_factor_s=%.4f\ncholmod_factor_cpu_s=%.4f\ncholmod_lnz=%.0f\ncholmod_status=%d\n"
                "cholmod_flops=%.6e\n", t_cm, cpu_cm, cc.lnz, cc.status, supernodal_flops(l));
    print_peak_memory("cholmod_");
    // ||A x - b|| / ||b|| of its solve, as ours reports it (after the peak: r is not its own)
    {
        cholmod_dense* r = cholmod_copy_dense(b, &cc);
        double minus_one[2] = {-1.0, 0.0}, one[2] = {1.0, 0.0};
        cholmod_sdmult(ca, 0, one, minus_one, x, r, &cc);
        std::printf("cholmod_residual=%.3e\n", cholmod_norm_dense(r, 2, &cc) / cholmod_norm_dense(b, 2, &cc));
        cholmod_free_dense(&r, &cc);
    }
    cholmod_free_dense(&x, &cc);
    cholmod_free_dense(&b, &cc);
    cholmod_free_factor(&l, &cc);
    cholmod_free_sparse(&ca, &cc);
    cholmod_finish(&cc);
    return 0;
}
#endif

// Columns of the widest root supernode before amalgamation.
std::size_t root_columns(const Symbolic& sym) {
    std::size_t w = 0;
    for (std::size_t s = 0; s < sym.n_supernodes(); ++s)
        if (sym.super_parent[s] == no_parent) w = std::max(w, sym.super_start[s + 1] - sym.super_start[s]);
    return w;
}

// The top levels of the elimination tree of fundamental supernodes: per
// subtree its columns, the columns of its top chain (the separator) and the
// rows below that chain.
void print_tree(const Symbolic& sym, const char* who) {
    const std::size_t ns = sym.n_supernodes();
    std::vector<std::vector<std::size_t>> kids(ns);
    std::vector<std::size_t> sub(ns, 0);
    for (std::size_t s = 0; s < ns; ++s) {  // children come before their parents
        sub[s] += sym.super_start[s + 1] - sym.super_start[s];
        if (sym.super_parent[s] != no_parent) {
            kids[sym.super_parent[s]].push_back(s);
            sub[sym.super_parent[s]] += sub[s];
        }
    }
    std::vector<std::size_t> cur;
    for (std::size_t s = 0; s < ns; ++s)
        if (sym.super_parent[s] == no_parent) cur.push_back(s);
    for (int d = 0; d < 4 && !cur.empty(); ++d) {
        std::printf("%s_depth_%d=", who, d);
        std::vector<std::size_t> next;
        for (std::size_t s : cur) {
            const std::size_t all = sub[s];
            std::size_t w = sym.super_start[s + 1] - sym.super_start[s];
            while (kids[s].size() == 1) {
                s = kids[s][0];
                w += sym.super_start[s + 1] - sym.super_start[s];
            }
            std::printf(" %zu/%zu/%zu", all, w, sym.super_rows[s].size());
            next.insert(next.end(), kids[s].begin(), kids[s].end());
        }
        std::printf("\n");
        cur = std::move(next);
    }
}

// Dense mode: our factor of one dense SPD matrix against LAPACK's dpotrf.
int dense_rate(std::size_t n, unsigned threads, int reps) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> d(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j) d[i * n + j] = d[j * n + i] = i == j ? double(n) : 0.1 * u(rng);
    CsrMatrix a;
    a.nrows = a.ncols = n;
    a.row_ptr.assign(1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) a.col_idx.push_back(j), a.values.push_back(d[i * n + j]);
        a.row_ptr.push_back(a.col_idx.size());
    }
    std::vector<std::size_t> natural(n);
    for (std::size_t i = 0; i < n; ++i) natural[i] = i;
    const Symbolic sym = Symbolic::with_order(a, natural);
    const double gflop = double(n) * double(n) * double(n) / 3.0 * 1e-9;
    // Ours and dpotrf alternate, best of each: both see the same load.
    double best = 1e300, best_ref = 1e300, cpu = 1e300, cpu_ref = 1e300;
    for (int r = 0; r < std::max(reps, 1); ++r) {
        double t0 = now();
        double c0 = process_cpu();
        auto res = SparseCholesky::factor_symbolic(a, sym, threads);
        cpu = std::min(cpu, process_cpu() - c0);
        best = std::min(best, now() - t0);
        if (std::holds_alternative<std::string>(res)) return 1;
#ifdef QOR_HAVE_LAPACK
        std::vector<double> c = d;
        const int ni = int(n);
        int info = 0;
        t0 = now();
        c0 = process_cpu();
        dpotrf_("L", &ni, c.data(), &ni, &info);
        cpu_ref = std::min(cpu_ref, process_cpu() - c0);
        best_ref = std::min(best_ref, now() - t0);
        if (info != 0) return 1;
#endif
    }
    std::printf("dense_n=%zu\ndense_factor_s=%.4f\ndense_gflops=%.2f\ndense_cpu_gflops=%.2f\n", n, best, gflop / best,
                gflop / cpu);
#ifdef QOR_HAVE_LAPACK
    std::printf("dpotrf_s=%.4f\ndpotrf_gflops=%.2f\ndpotrf_cpu_gflops=%.2f\nratio=%.3f\ncpu_ratio=%.3f\n", best_ref,
                gflop / best_ref, gflop / cpu_ref, best / best_ref, cpu / cpu_ref);
#endif
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string kind, file;
    std::size_t size = 0;
    unsigned threads = 1;
    int reps = 1;
    int solve_reps = 3;
    unsigned factor_threads = 0;
    int paired = 0;
    std::size_t nrhs = 20;
    bool reference = true;
    bool ours = true;
    int order_only = 0;
    int cholmod_only = 0;
    bool default_solve = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--poisson" || k == "--elastic") {
            kind = k.substr(2);
            size = std::strtoul(argv[i + 1], nullptr, 10);
        } else if (k == "--dense") {
            kind = "dense";
            size = std::strtoul(argv[i + 1], nullptr, 10);
        } else if (k == "--mtx") {
            kind = "mtx";
            file = argv[i + 1];
        } else if (k == "--threads") {
            threads = unsigned(std::strtoul(argv[i + 1], nullptr, 10));
        } else if (k == "--reference") {
            reference = std::atoi(argv[i + 1]) != 0;
        } else if (k == "--factor") {
            ours = std::atoi(argv[i + 1]) != 0;
        } else if (k == "--nrhs") {
            nrhs = std::strtoul(argv[i + 1], nullptr, 10);
        } else if (k == "--solve-reps") {
            solve_reps = std::max(1, std::atoi(argv[i + 1]));
        } else if (k == "--paired") {
            paired = std::max(0, std::atoi(argv[i + 1]));
        } else if (k == "--factor-threads") {
            factor_threads = unsigned(std::strtoul(argv[i + 1], nullptr, 10));
        } else if (k == "--order-only") {
            order_only = std::atoi(argv[i + 1]);
        } else if (k == "--reps") {
            reps = std::atoi(argv[i + 1]);
        } else if (k == "--cholmod-only") {
            cholmod_only = std::atoi(argv[i + 1]);
        } else if (k == "--default") {
            default_solve = std::atoi(argv[i + 1]) != 0;
        }
    }
    if (kind.empty()) {
        std::fprintf(stderr, "usage: cholesky (--poisson N | --elastic N | --mtx FILE) [--threads T] [--reps R]\n");
        return 2;
    }
    if (kind == "dense") return dense_rate(size, factor_threads ? factor_threads : threads, reps);
    auto make = [&] {
        return kind == "poisson" ? chol_bench::poisson3d(size)
               : kind == "elastic" ? chol_bench::elasticity3d(size)
                                   : chol_bench::read_matrix_market(file);
    };
#ifdef QOR_HAVE_CHOLMOD
    if (cholmod_only) return cholmod_alone(make, reps, threads, cholmod_only == 2);
#endif
    const CsrMatrix a = make();
    if (default_solve) {
        // The library's own static solve of this matrix: the automatic choice.
        std::printf("n=%zu\nnnz=%zu\nthreads=%u\n", a.nrows, a.nnz(), threads);
        std::vector<double> b(a.nrows, 1.0), x(a.nrows, 0.0);
        qor_mech::SolverSettings settings;
        settings.rtol = 1e-10;
        qor_mech::SolverChoice choice;
        // A user's elasticity solve hands its node coordinates to the multigrid.
        const qor_mech::NodeCoords coords =
            kind == "elastic" ? std::make_shared<const std::vector<double>>(chol_bench::elasticity3d_coords(size))
                              : nullptr;
        const double t0 = now();
        const qor_linalg::SolveStats st =
            qor_mech::solve_spd_sys(a, b, x, settings, kind == "elastic" ? 3 : 1, coords, &choice);
        std::printf("default_s=%.4f\ndefault_solver=%s\ndefault_iterations=%zu\ndefault_converged=%d\n", now() - t0,
                    choice.solver.c_str(), st.iterations, int(st.converged));
        print_peak_memory();
        return 0;
    }
    std::printf("n=%zu\nnnz=%zu\nthreads=%u\n", a.nrows, a.nnz(), threads);

    double t0 = now();
    double c0 = thread_cpu();
    std::vector<std::size_t> perm = nested_dissection(a, threads);
    const double t_order = now() - t0;
    const double c_order = thread_cpu() - c0;
    t0 = now();
    Symbolic sym = Symbolic::with_order(a, perm);
    const std::size_t fundamental = sym.n_supernodes();
    if (order_only) {
        std::printf("factor_entries=%zu\nflops=%.6e\norder_s=%.4f\nroot_columns=%zu\n", sym.factor_entries, sym.flops,
                    t_order, root_columns(sym));
#ifdef QOR_HAVE_METIS
        t0 = now();
        c0 = thread_cpu();
        const std::vector<std::size_t> mperm = metis_order(a);
        const double t_metis = now() - t0;
        const double c_metis = thread_cpu() - c0;
        const Symbolic msym = Symbolic::with_order(a, mperm);
        std::printf("order_cpu_s=%.4f\nmetis_order_cpu_s=%.4f\norder_cpu_ratio=%.3f\n", c_order, c_metis,
                    c_order / c_metis);
        if (order_only > 1) {
            print_tree(sym, "tree");
            print_tree(msym, "metis_tree");
        }
        std::printf("metis_order_s=%.4f\nmetis_factor_entries=%zu\nmetis_flops=%.6e\nmetis_root_columns=%zu\n"
                    "entries_ratio=%.4f\nflops_ratio=%.4f\norder_ratio=%.3f\n",
                    t_metis, msym.factor_entries, msym.flops, root_columns(msym),
                    double(sym.factor_entries) / double(msym.factor_entries), sym.flops / msym.flops,
                    t_order / t_metis);
#endif
        return 0;
    }
    sym.amalgamate();
    const double t_analyse = now() - t0;
    std::size_t max_front = 0, block_entries = 0;
    for (std::size_t s = 0; s < sym.n_supernodes(); ++s) {
        const std::size_t w = sym.super_start[s + 1] - sym.super_start[s];
        max_front = std::max(max_front, w + sym.super_rows[s].size());
        block_entries += (w + sym.super_rows[s].size()) * w;
    }
    std::printf("factor_entries=%zu\nstored_entries=%zu\nflops=%.6e\nsupernodes=%zu\nfundamental_supernodes=%zu\n"
                "max_front=%zu\nblock_entries=%zu\norder_s=%.4f\nanalyse_s=%.4f\n",
                sym.factor_entries, sym.stored_entries, sym.flops, sym.n_supernodes(), fundamental, max_front, block_entries, t_order,
                t_analyse);

    std::optional<SparseCholesky> kept;
    if (ours) {
        double t_factor = 1e300, cpu_factor = 1e300;
        std::variant<SparseCholesky, std::string> res;
        const double rss0 = status_mb("VmRSS"), vm0 = status_mb("VmSize");
        reset_peak_rss();
        for (int r = 0; r < std::max(reps, 1); ++r) {
            res = std::string();  // the last factor freed first: one factor alive at a time
            t0 = now();
            const double c0 = process_cpu();
            res = SparseCholesky::factor_symbolic(a, sym, factor_threads ? factor_threads : threads);
            cpu_factor = std::min(cpu_factor, process_cpu() - c0);
            t_factor = std::min(t_factor, now() - t0);
        }
        std::printf("factor_rss_growth_mb=%.1f\nfactor_vm_growth_mb=%.1f\nestimate_mb=%.1f\n",
                    status_mb("VmHWM") - rss0, status_mb("VmPeak") - vm0, double(sym.peak_bytes) / 1048576.0);
        const FactorMemory fm = SparseCholesky::memory(sym, factor_threads ? factor_threads : threads);
        std::printf("estimate_resident_mb=%.1f\nestimate_address_mb=%.1f\n", double(fm.resident) / 1048576.0,
                    double(fm.address + fm.threads * qor_linalg::par::kArenaBytes) / 1048576.0);
        if (auto* err = std::get_if<std::string>(&res)) {
            std::printf("error=%s\n", err->c_str());
            return 1;
        }
        const SparseCholesky& chol = std::get<SparseCholesky>(res);
        std::mt19937_64 rng(1);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        std::vector<double> b(a.nrows);
        for (double& v : b) v = u(rng);
        std::vector<double> x;
        double t_solve = 1e300;
        for (int r = 0; r < solve_reps; ++r) {
            t0 = now();
            x = chol.solve(b, threads);
            t_solve = std::min(t_solve, now() - t0);
        }
        // The peak after the factor and its solves of one right-hand side, the
        // point where CHOLMOD's own process takes its peak; the block solve's
        // right-hand sides and results come on top of it (block_peak_rss_mb).
        print_peak_memory();
        std::vector<double> bb(a.nrows * nrhs);
        for (double& v : bb) v = u(rng);
        double t_block = 1e300;
        for (int r = 0; r < solve_reps; ++r) {
            t0 = now();
            const std::vector<double> xb = chol.solve_block(bb, nrhs, threads);
            t_block = std::min(t_block, now() - t0);
        }
        std::printf("nrhs=%zu\nsolve_block_s=%.4f\n", nrhs, t_block);
        print_peak_memory("block_");
        const std::vector<double> ax = a.matvec(x);
        double rn = 0.0, bn = 0.0;
        for (std::size_t i = 0; i < a.nrows; ++i) rn += (ax[i] - b[i]) * (ax[i] - b[i]), bn += b[i] * b[i];
        std::printf("factor_s=%.4f\nfactor_cpu_s=%.4f\nsolve_s=%.4f\nresidual=%.3e\n", t_factor, cpu_factor, t_solve,
                    std::sqrt(rn / bn));
        if (paired > 0 && reference) kept = std::move(std::get<SparseCholesky>(res));
    }

    if (!reference) {
        if (!ours) print_peak_memory();
        return 0;
    }
#ifdef QOR_HAVE_METIS
    t0 = now();
    const std::vector<std::size_t> mperm = metis_order(a);
    const double t_metis = now() - t0;
    const Symbolic msym = Symbolic::with_order(a, mperm);
    std::printf("metis_order_s=%.4f\nmetis_factor_entries=%zu\nmetis_flops=%.6e\n", t_metis, msym.factor_entries,
                msym.flops);
#endif
#ifdef QOR_HAVE_CHOLMOD
    cholmod_common cc;
    cholmod_start(&cc);
    std::printf("cholmod_blas_threads=%d\n", blas_threads());
    cc.supernodal = CHOLMOD_SUPERNODAL;
    cholmod_sparse* ca = to_cholmod(a, &cc);
    // Exact count of L for our ordering.
    cc.nmethods = 1;
    cc.method[0].ordering = CHOLMOD_GIVEN;
    cc.postorder = 0;
    std::vector<int> iperm_given(perm.begin(), perm.end());
    cholmod_factor* lg = cholmod_analyze_p(ca, iperm_given.data(), nullptr, 0, &cc);
    std::printf("cholmod_lnz_given=%.0f\ncholmod_fl_given=%.6e\nentries_match=%s\n", cc.lnz, cc.fl,
                cc.lnz == double(sym.factor_entries) ? "yes" : "no");
    // CHOLMOD's own supernodal factorisation with its METIS ordering.
    cc.nmethods = 1;
    cc.method[0].ordering = CHOLMOD_METIS;
    cc.postorder = 1;
    t0 = now();
    cholmod_factor* l = cholmod_analyze(ca, &cc);
    const double t_cm_analyse = now() - t0;
    double t_cm = 1e300;
    for (int r = 0; r < std::max(reps, 1); ++r) {
        t0 = now();
        cholmod_factorize(ca, l, &cc);
        t_cm = std::min(t_cm, now() - t0);
    }
    std::printf("cholmod_analyse_s=%.4f\ncholmod_factor_s=%.4f\ncholmod_lnz=%.0f\ncholmod_fl=%.6e\ncholmod_status=%d\n",
                t_cm_analyse, t_cm, cc.lnz, cc.fl, cc.status);
    std::printf("cholmod_flops=%.6e\n", supernodal_flops(l));
    std::printf("cholmod_stored_entries=%zu\n", std::size_t(l->xsize));
    {
        // One right-hand side and a block of nrhs, as ours.
        for (std::size_t k : {std::size_t(1), nrhs}) {
            cholmod_dense* b = cholmod_ones(a.nrows, k, CHOLMOD_REAL, &cc);
            double t_s = 1e300;
            for (int r = 0; r < solve_reps; ++r) {
                t0 = now();
                cholmod_dense* x = cholmod_solve(CHOLMOD_A, l, b, &cc);
                t_s = std::min(t_s, now() - t0);
                cholmod_free_dense(&x, &cc);
            }
            std::printf(k == 1 ? "cholmod_solve_s=%.4f\n" : "cholmod_solve_block_s=%.4f\n", t_s);
            cholmod_free_dense(&b, &cc);
        }
        print_peak_memory("cholmod_");
    }
    if (kept) {
        // Ours and CHOLMOD's alternating, one right-hand side and a block.
        for (std::size_t k : {std::size_t(1), nrhs}) {
            cholmod_dense* b = cholmod_ones(a.nrows, k, CHOLMOD_REAL, &cc);
            const std::vector<double> bo(a.nrows * k, 1.0);
            double t_ours = 1e300, t_ref = 1e300;
            for (int r = 0; r < paired; ++r) {
                t0 = now();
                const std::vector<double> xo = kept->solve_block(bo, k, threads);
                t_ours = std::min(t_ours, now() - t0);
                t0 = now();
                cholmod_dense* x = cholmod_solve(CHOLMOD_A, l, b, &cc);
                t_ref = std::min(t_ref, now() - t0);
                cholmod_free_dense(&x, &cc);
            }
            std::printf(k == 1 ? "paired_solve_s=%.4f\npaired_cholmod_solve_s=%.4f\n"
                               : "paired_solve_block_s=%.4f\npaired_cholmod_solve_block_s=%.4f\n",
                        t_ours, t_ref);
            cholmod_free_dense(&b, &cc);
        }
    }
    // And with our ordering, for the kernels alone.
    cc.nmethods = 1;
    cc.method[0].ordering = CHOLMOD_GIVEN;
    cholmod_free_factor(&lg, &cc);
    lg = cholmod_analyze_p(ca, iperm_given.data(), nullptr, 0, &cc);
    double t_cg = 1e300;
    for (int r = 0; r < std::max(reps, 1); ++r) {
        t0 = now();
        cholmod_factorize(ca, lg, &cc);
        t_cg = std::min(t_cg, now() - t0);
    }
    std::printf("cholmod_given_factor_s=%.4f\ncholmod_given_stored_entries=%zu\ncholmod_given_supernodes=%zu\n"
                "cholmod_given_flops=%.6e\ncholmod_given_status=%d\n", t_cg, std::size_t(lg->xsize),
                std::size_t(lg->nsuper), supernodal_flops(lg), cc.status);
    {
        // ||A x - b|| / ||b|| of a solve with the factor on our ordering: its time counts only
        // with an answer
        cholmod_dense* b = cholmod_ones(a.nrows, 1, CHOLMOD_REAL, &cc);
        cholmod_dense* x = cholmod_solve(CHOLMOD_A, lg, b, &cc);
        cholmod_dense* r = cholmod_copy_dense(b, &cc);
        double minus_one[2] = {-1.0, 0.0}, one[2] = {1.0, 0.0};
        cholmod_sdmult(ca, 0, one, minus_one, x, r, &cc);
        std::printf("cholmod_given_residual=%.3e\n",
                    cholmod_norm_dense(r, 2, &cc) / cholmod_norm_dense(b, 2, &cc));
        cholmod_free_dense(&r, &cc);
        cholmod_free_dense(&x, &cc);
        cholmod_free_dense(&b, &cc);
    }
    cholmod_free_factor(&lg, &cc);
    cholmod_free_factor(&l, &cc);
    cholmod_free_sparse(&ca, &cc);
    cholmod_finish(&cc);
#endif
    return 0;
}
