/*
 * Refuses malformed input before any edge is computed. The checks run from shapes and lengths
 * through parameters to the contents of rows and edges, so that later ones can index by what
 * earlier ones established; the first failure is the one reported.
 */
#include "residual_shell/checks.hpp"

#include <cmath>

#include "batch/checks.hpp"

namespace quennet {

void check_l_shell(int l_shell) {
    if (l_shell < 0) reject("l_shell must be non-negative");
}

RbarMode check_rbar_mode(const std::string& rbar_mode) {
    if (rbar_mode == "local-max") return RbarMode::LocalMax;
    if (rbar_mode == "global-diam") return RbarMode::GlobalDiam;
    // reject must not return, since no value follows it.
    reject("rbar_mode must be 'local-max' or 'global-diam'");
}

void check_residual_shell_inputs(const ArrayRef<std::int64_t>& edges, const MeasureCsr& measures,
                                 const ArrayRef<double>& distances, int l_shell, const std::string& rbar_mode,
                                 double tol) {
    check_edge_shape(edges);
    check_measure_dimensions(measures);
    if (distances.ndim != 2 || distances.extent[0] != distances.extent[1])
        reject("distances must be a square 2-D array");
    check_measure_lengths(measures);
    check_l_shell(l_shell);
    check_rbar_mode(rbar_mode);
    check_tol(tol);
    const std::int64_t n = distances.extent[0];
    // CSR needs one offset more than it has rows: a 3 x 3 matrix calls for 4.
    if (measures.indptr.size() != n + 1) reject("measure_indptr length must be distances.shape[0] + 1");
    check_rows(measures, n, tol);

    const View2D<double> d(distances);
    check_edges(edges, n, [&d](std::int64_t x, std::int64_t y) {
        const double dxy = d(x, y);
        // NaN and infinity fail isfinite; a zero, as on a usual diagonal, would make the
        // curvature's division meaningless.
        if (!std::isfinite(dxy) || dxy <= 0) reject("distances[x, y] must be finite and positive for every edge");
    });
}

}  // namespace quennet
