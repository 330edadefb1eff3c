"""Flow helpers of the scripting interface, and a stand-in for the scripting flow class
until the finite-volume solvers are offered to scripts."""


def reynolds(density, velocity, length, viscosity):
    """Reynolds number rho U L / mu."""
    return density * velocity * length / viscosity


def parabolic(peak, a, b, axis=1):
    """Inlet profile f(x, y, z) = 4 t (1 - t) peak, t = (coordinate along axis - a) / (b - a)."""
    def profile(x, y=0.0, z=0.0):
        t = ((x, y, z)[axis] - a) / (b - a)
        return 4.0 * t * (1.0 - t) * peak
    return profile


def drag_lift(force, density, u_ref, length):
    """(C_D, C_L) = 2 F / (rho U^2 L) of the x and y components of a force vector."""
    q = 0.5 * density * u_ref ** 2 * length
    return force[0] / q, force[1] / q


class Flow:
    """Steady incompressible flow on a mesh (not yet offered to scripts)."""

    def __init__(self, *args, **kwargs):
        raise NotImplementedError(
            "Flow is not yet available to scripts in this copy of qorvane; "
            "use the desktop application for flow studies.")
