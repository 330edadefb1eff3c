/* PCG with BoomerAMG on a system written by `elasticity --mtx`.
 *
 *   mpirun -np R boomeramg_pcg FILE [BLOCK [TOL [XFILE]]]
 *
 * BLOCK 2 or 3 (default 3, elasticity): systems AMG with BLOCK functions,
 * nodal coarsening 4 (row-sum norm of the node blocks) with the nodal
 * diagonal 1, HMIS coarsening, ext+i interpolation, strength 0.5, at most
 * 4 interpolation entries per row. BLOCK 1 (a scalar problem): BoomerAMG's
 * own defaults (HMIS, ext+i, strength 0.25, 4 entries per row). PCG to a
 * relative residual of TOL (default 1e-8) in the 2-norm from x = 0. Rows
 * are split over the ranks at node boundaries; each rank reads only its
 * rows. Prints key=value lines: iterations, residual, setup_s, solve_s,
 * total_s (wall, from the assembled matrix and vectors to the answer: set-up
 * and solve), peak_mb (sum over the ranks), max_u, and ranks and
 * rank_threads: the ranks the run had and the OpenMP threads of each (the
 * largest over the ranks; 0 where the OpenMP runtime is not loaded).
 * XFILE, when given, receives the answer x as float64, each rank writing
 * its rows in place (after the timing).
 */
#define _GNU_SOURCE
#include <HYPRE.h>
#include <HYPRE_IJ_mv.h>
#include <HYPRE_parcsr_ls.h>
#include <mpi.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

static void read_at(FILE* f, long offset, void* out, size_t bytes) {
    if (fseek(f, offset, SEEK_SET) != 0 || fread(out, 1, bytes, f) != bytes) {
        fprintf(stderr, "boomeramg_pcg: short read\n");
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
}

/* The OpenMP threads hypre's loops may take on this rank (its runtime came with the library). */
static int rank_threads(void) {
    int (*count)(void) = (int (*)(void))dlsym(RTLD_DEFAULT, "omp_get_max_threads");
    return count ? count() : 0;
}

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (argc < 2) {
        if (rank == 0) fprintf(stderr, "usage: boomeramg_pcg FILE [BLOCK [TOL [XFILE]]]\n");
        MPI_Finalize();
        return 2;
    }
    const int block = argc > 2 ? atoi(argv[2]) : 3;
    const double tol = argc > 3 ? atof(argv[3]) : 1e-8;
    HYPRE_Init();
    FILE* f = fopen(argv[1], "rb");
    if (!f) {
        fprintf(stderr, "boomeramg_pcg: cannot open %s\n", argv[1]);
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    int64_t hdr[3];
    read_at(f, 0, hdr, sizeof hdr);
    const int64_t n = hdr[0], nnz = hdr[2];
    const int64_t nodes = n / block;
    const int64_t lo = nodes * rank / size * block, hi = nodes * (rank + 1) / size * block;
    const int64_t local = hi - lo;
    int64_t* ptr = malloc(sizeof(int64_t) * (local + 1));
    read_at(f, 24 + 8 * lo, ptr, 8 * (local + 1));
    const int64_t k0 = ptr[0], k1 = ptr[local];
    int64_t* col = malloc(sizeof(int64_t) * (k1 - k0 + 1));
    double* val = malloc(sizeof(double) * (k1 - k0 + 1));
    double* rhs = malloc(sizeof(double) * (local + 1));
    read_at(f, 24 + 8 * (n + 1) + 8 * k0, col, 8 * (k1 - k0));
    read_at(f, 24 + 8 * (n + 1) + 8 * nnz + 8 * k0, val, 8 * (k1 - k0));
    read_at(f, 24 + 8 * (n + 1) + 16 * nnz + 8 * lo, rhs, 8 * local);
    fclose(f);

    HYPRE_IJMatrix A;
    HYPRE_IJMatrixCreate(MPI_COMM_WORLD, lo, hi - 1, lo, hi - 1, &A);
    HYPRE_IJMatrixSetObjectType(A, HYPRE_PARCSR);
    HYPRE_Int* sizes = malloc(sizeof(HYPRE_Int) * (local + 1));
    for (int64_t i = 0; i < local; ++i) sizes[i] = (HYPRE_Int)(ptr[i + 1] - ptr[i]);
    HYPRE_IJMatrixSetRowSizes(A, sizes);
    HYPRE_IJMatrixInitialize(A);
    HYPRE_BigInt* cols = malloc(sizeof(HYPRE_BigInt) * (k1 - k0 + 1));
    for (int64_t k = 0; k < k1 - k0; ++k) cols[k] = (HYPRE_BigInt)col[k];
    free(col);
    HYPRE_BigInt* rows = malloc(sizeof(HYPRE_BigInt) * (local + 1));
    for (int64_t i = 0; i < local; ++i) rows[i] = lo + i;
    HYPRE_IJMatrixSetValues(A, (HYPRE_Int)local, sizes, rows, cols, val);
    HYPRE_IJMatrixAssemble(A);
    free(cols);
    free(val);
    free(ptr);
    HYPRE_ParCSRMatrix par_a;
    HYPRE_IJMatrixGetObject(A, (void**)&par_a);

    HYPRE_IJVector B, X;
    HYPRE_IJVectorCreate(MPI_COMM_WORLD, lo, hi - 1, &B);
    HYPRE_IJVectorSetObjectType(B, HYPRE_PARCSR);
    HYPRE_IJVectorInitialize(B);
    HYPRE_IJVectorSetValues(B, (HYPRE_Int)local, rows, rhs);
    HYPRE_IJVectorAssemble(B);
    HYPRE_IJVectorCreate(MPI_COMM_WORLD, lo, hi - 1, &X);
    HYPRE_IJVectorSetObjectType(X, HYPRE_PARCSR);
    HYPRE_IJVectorInitialize(X);
    for (int64_t i = 0; i < local; ++i) rhs[i] = 0.0;
    HYPRE_IJVectorSetValues(X, (HYPRE_Int)local, rows, rhs);
    HYPRE_IJVectorAssemble(X);
    HYPRE_ParVector par_b, par_x;
    HYPRE_IJVectorGetObject(B, (void**)&par_b);
    HYPRE_IJVectorGetObject(X, (void**)&par_x);

    /* The clock starts at the assembled matrix and vectors, as ours starts at the
       assembled matrix: what is timed is the set-up and the solve. */
    MPI_Barrier(MPI_COMM_WORLD);
    const double t0 = MPI_Wtime();
    HYPRE_Solver pcg, amg;
    HYPRE_ParCSRPCGCreate(MPI_COMM_WORLD, &pcg);
    HYPRE_PCGSetTol(pcg, tol);
    HYPRE_PCGSetTwoNorm(pcg, 1);
    HYPRE_PCGSetMaxIter(pcg, 2000);
    HYPRE_BoomerAMGCreate(&amg);
    HYPRE_BoomerAMGSetCoarsenType(amg, 10);  /* HMIS */
    HYPRE_BoomerAMGSetInterpType(amg, 6);    /* ext+i */
    HYPRE_BoomerAMGSetPMaxElmts(amg, 4);
    if (block > 1) {
        HYPRE_BoomerAMGSetStrongThreshold(amg, 0.5);
        HYPRE_BoomerAMGSetNumFunctions(amg, block);
        HYPRE_BoomerAMGSetNodal(amg, 4);
        HYPRE_BoomerAMGSetNodalDiag(amg, 1);
    }
    HYPRE_BoomerAMGSetMaxIter(amg, 1);
    HYPRE_BoomerAMGSetTol(amg, 0.0);
    HYPRE_BoomerAMGSetPrintLevel(amg, 0);
    HYPRE_PCGSetPrecond(pcg, (HYPRE_PtrToSolverFcn)HYPRE_BoomerAMGSolve, (HYPRE_PtrToSolverFcn)HYPRE_BoomerAMGSetup,
                        amg);
    HYPRE_ParCSRPCGSetup(pcg, par_a, par_b, par_x);
    const double t1 = MPI_Wtime();
    HYPRE_ParCSRPCGSolve(pcg, par_a, par_b, par_x);
    const double t2 = MPI_Wtime();
    HYPRE_Int its = 0;
    double res = 0.0;
    HYPRE_PCGGetNumIterations(pcg, &its);
    HYPRE_PCGGetFinalRelativeResidualNorm(pcg, &res);

    HYPRE_IJVectorGetValues(X, (HYPRE_Int)local, rows, rhs);
    double umax = 0.0, umax_all = 0.0;
    for (int64_t i = 0; i < local; ++i) umax = fmax(umax, fabs(rhs[i]));
    if (argc > 4) {
        const int fd = open(argv[4], O_WRONLY | O_CREAT, 0644);
        const ssize_t want = (ssize_t)(8 * local);
        if (fd < 0 || pwrite(fd, rhs, (size_t)want, (off_t)(8 * lo)) != want || close(fd) != 0) {
            fprintf(stderr, "boomeramg_pcg: cannot write %s\n", argv[4]);
            MPI_Abort(MPI_COMM_WORLD, 1);
        }
    }
    MPI_Reduce(&umax, &umax_all, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    double mb = ru.ru_maxrss / 1024.0, mb_all = 0.0;
    MPI_Reduce(&mb, &mb_all, 1, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);
    int threads = rank_threads(), threads_all = 0;
    MPI_Reduce(&threads, &threads_all, 1, MPI_INT, MPI_MAX, 0, MPI_COMM_WORLD);
    if (rank == 0)
        printf("iterations=%d\nresidual=%.3e\nsetup_s=%.3f\nsolve_s=%.3f\ntotal_s=%.3f\npeak_mb=%.0f\nmax_u=%.9e\n"
               "ranks=%d\nrank_threads=%d\n",
               (int)its, res, t1 - t0, t2 - t1, t2 - t0, mb_all, umax_all, size, threads_all);
    HYPRE_BoomerAMGDestroy(amg);
    HYPRE_ParCSRPCGDestroy(pcg);
    HYPRE_IJMatrixDestroy(A);
    HYPRE_IJVectorDestroy(B);
    HYPRE_IJVectorDestroy(X);
    free(rows);
    free(rhs);
    free(sizes);
    HYPRE_Finalize();
    MPI_Finalize();
    return 0;
}
