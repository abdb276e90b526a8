/*
 * Turns the volume and the first and second moments integrated over the box into mass, centre of
 * mass, inertia tensor about that centre, and principal axes. Density is only a factor on the mass
 * and the inertia tensor, so the centre does not depend on it.
 */
#include "mass/body.h"

#include <cmath>
#include <stdexcept>

#include "mass/principal_axes.h"
#include "mass/quadrature.h"

namespace geom {

BodyProperties bodyProperties(const SceneView& view, const Vec3& lo, const Vec3& hi, int32_t n,
                              int32_t order, int32_t nseg, double density,
                              const CancelCheck& cancel, Pruning pruning) {
    // Negated comparisons, so that a NaN bound is rejected too.
    if (!(hi.x > lo.x) || !(hi.y > lo.y) || !(hi.z > lo.z))
        throw std::invalid_argument("bodyProperties: empty box");
    if (n < 1) throw std::invalid_argument("bodyProperties: n must be >= 1");

    const VolumeMoments moments = integrateMoments(view, lo, hi, n, order, nseg, cancel, pruning);
    const double V = moments.volume;
    BodyProperties out;
    out.volume = V;
    out.mass = V * density;
    // Has to precede the divisions by V; a NaN volume also ends here.
    if (!(V > 0.0))
        throw std::runtime_error(
            "bodyProperties: the field encloses no volume in this box -- check the sign "
            "convention (negative inside) and that the box contains the solid");

    const double S[3] = {moments.firstMoment.x, moments.firstMoment.y, moments.firstMoment.z};
    const double com[3] = {S[0] / V, S[1] / V, S[2] / V};
    out.com = Vec3{com[0], com[1], com[2]};
    double C[3][3];
    // Moves the second moment to the centre of mass: with V = 2, com.x = 3 and a raw xx of 20,
    // C[0][0] is 20 - 2 * 3 * 3 = 2.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) C[i][j] = moments.secondMoment.m[i][j] - (V * com[i]) * com[j];
    const double trace = C[0][0] + C[1][1] + C[2][2];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out.inertia_tensor.m[i][j] = ((i == j ? trace : 0.0) - C[i][j]) * density;

    const PrincipalAxes axes = principalAxes(out.inertia_tensor);
    out.principal = axes.moments;
    out.rotation = axes.rotation;
    out.quat = axes.quat;
    return out;
}

}  // namespace geom
