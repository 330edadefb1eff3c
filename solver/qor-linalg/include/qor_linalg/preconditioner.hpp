// z = M^-1 r for the Krylov solvers, built from A and a PrecondKind at the
// start of a solver call and dropped at its end. Reads A (not owned; the
// caller keeps it alive and unchanged) and owns everything it builds.
//
//   None      z = r
//   Jacobi    z_i = r_i / a_ii (1.0 in place of a zero or NaN diagonal)
//   Ssor      block SSOR: M = w/(2-w) (D/w + L) (D/w)^-1 (D/w + U) of the
//             block-diagonal part of A; one row block below 40000 rows, else
//             par::ranges(n, n_threads) blocks swept on one thread each (the
//             iteration count then depends on the worker count)
//   AmgScalar, AmgSystem   z = 0, then one Amg W-cycle
//   AmgElastic, AmgSmoothed  z = 0, then one SaAmg V-cycle
//   Ilu0      forward and backward substitution with the zero-fill incomplete
//             LU factors on A's pattern (missing diagonals added as 0.0;
//             pivots of magnitude <= 1e-300 divide as 1.0; final diagonals
//             below 1e-300 become 1.0)
// No kind reports an error; vectors of the wrong length are an InternalError.
#pragma once

#include "qor_linalg/amg.hpp"
#include "qor_linalg/csr_matrix.hpp"
#include "qor_linalg/par.hpp"
#include "qor_linalg/precond_kind.hpp"
#include "qor_linalg/sa_amg.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace qor_linalg {

// SSOR on rows first .. first+len-1 with the block's slices r and z (len
// values each); couplings to rows outside the block are ignored.
void ssor_block(const CsrMatrix& a, const DiagPositions& diag, std::span<const double> r, std::span<double> z,
                double omega, std::size_t len, std::size_t first);

class Preconditioner {
public:
    Preconditioner(const CsrMatrix& a, const PrecondKind& kind);

    void apply(std::span<const double> r, std::span<double> z) const;
    // apply on m vectors stored interleaved (row i's m values at i * m ..),
    // each column equal to apply's; the elasticity multigrids run one cycle
    // on the whole block, the other kinds column by column.
    void apply_block(std::span<const double> r, std::span<double> z, std::size_t m) const;
    // Remakes what depends on A's values (same pattern): the inverse diagonal,
    // the multigrid hierarchy or the ILU(0) factors. Keeps what depends on the
    // pattern alone (the diagonal positions of SSOR, the row blocks). The
    // result is the preconditioner that a fresh set-up would give.
    void refresh();

    const PrecondKind& kind() const { return kind_; }
    std::size_t size() const { return n_; }
    // Jacobi only (empty for the other kinds).
    const std::vector<double>& inverse_diagonal() const { return inv_diag_; }
    const std::vector<par::Range>& row_blocks() const { return blocks_; }
    const Amg* multigrid() const { return amg_ ? &*amg_ : nullptr; }
    const SaAmg* elastic_multigrid() const { return sa_ ? &*sa_ : nullptr; }
    // L (strictly lower, unit diagonal not stored) and U in one matrix; Ilu0 only.
    const CsrMatrix* ilu_factors() const { return ilu_ ? &*ilu_ : nullptr; }

private:
    void factor_ilu0();
    void apply_ilu0(std::span<const double> r, std::span<double> z) const;

    PrecondKind kind_;
    std::size_t n_ = 0;
    std::vector<double> inv_diag_;
    DiagPositions diag_pos_;
    std::vector<par::Range> blocks_;
    std::optional<Amg> amg_;
    std::optional<SaAmg> sa_;
    std::optional<CsrMatrix> ilu_;
    std::vector<std::size_t> ilu_diag_;
    const CsrMatrix* a_;  // not owned
};

}  // namespace qor_linalg
