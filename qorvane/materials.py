"""Engineering materials library: solids (elastic, plastic and thermal properties) and fluids.

Every entry is in SI units and names its source. Values are typical room-temperature figures
for selecting a material and for first analyses; for design, use the supplier's certified
data for the exact grade, temper and product form.

Solid keys
    density (kg/m^3), E (Pa), nu, yield_stress (Pa), ultimate (Pa), elongation (fraction at
    break), hardening (Pa, linear isotropic hardening modulus for the plasticity solver),
    conductivity (W/m K), specific_heat (J/kg K), thermal_expansion (1/K),
    flexural_strength (Pa, ceramics only).
Fluid keys
    density (kg/m^3), viscosity (Pa s), conductivity (W/m K), specific_heat (J/kg K),
    expansion (volumetric thermal expansion coefficient, 1/K), reference_temperature (deg C).

A value of None means the source does not give it; the application then asks for it only if
the analysis needs it. The ``assumed`` list names values that are not from the source.

Hardening estimate (metals only, labelled as an estimate)
    The plasticity solver uses sigma = sigma_y + H * alpha (linear isotropic hardening). A
    bilinear fit through the yield point (sigma_y, sigma_y / E) and the tensile strength at
    the elongation at break (UTS, e_f) gives the tangent modulus
        E_t = (UTS - sigma_y) / (e_f - sigma_y / E)
    and the plastic modulus H = E * E_t / (E - E_t). Engineering stress and strain are used, so
    H describes the average hardening up to failure, not necking; refine it from a measured
    stress-strain curve when plastic strains matter.
"""

import copy
import json
import numbers
import os
import time
from typing import Any, Dict, List, Optional

from qorvane import _atomic, _filekind

__all__ = [
    "SOLID_KEYS", "COMPOSITE_KEYS", "FLUID_KEYS",
    "SOLID_CATEGORIES", "FLUID_CATEGORIES", "CUSTOM", "CATEGORY_LABEL", "ALIASES",
    "bilinear_hardening", "is_composite",
    "solids", "fluids", "find", "composite", "properties", "search",
    "custom_path", "load_custom", "save_custom", "add_custom", "remove_custom",
    "stress_strain",
]


def N_(s):
    """Mark a user text for translation; returns it unchanged."""
    return s


# --------------------------------------------------------------------------------------------
# Categories and property keys

SOLID_CATEGORIES = [
    ("steel", "Steels"),
    ("aluminium", "Aluminium alloys"),
    ("other_metal", "Titanium, copper, nickel and magnesium alloys"),
    ("polymer", "Polymers"),
    ("ceramic", "Ceramics and glass"),
    ("construction", "Construction materials"),
    ("biomaterial", "Biomaterials (prosthetics and implants)"),
    ("composite", "Composites (unidirectional plies)"),
]
FLUID_CATEGORIES = [
    ("water", "Water and sea water"),
    ("liquid", "Oils and other liquids"),
    ("gas", "Air and gases"),
]
CUSTOM = "custom"
CATEGORY_LABEL = dict(SOLID_CATEGORIES + FLUID_CATEGORIES + [(CUSTOM, "Custom materials")])

SOLID_KEYS = ("density", "E", "nu", "yield_stress", "ultimate", "elongation", "hardening",
              "conductivity", "specific_heat", "thermal_expansion", "flexural_strength")
COMPOSITE_KEYS = ("E1", "E2", "nu12", "G12", "nu23", "alpha1", "alpha2",
                  "Xt", "Xc", "Yt", "Yc", "S", "ply_thickness")
FLUID_KEYS = ("density", "viscosity", "conductivity", "specific_heat", "expansion",
              "reference_temperature")


# --------------------------------------------------------------------------------------------
# Record constructors (data-sheet units in, SI out)

def _scaled(value, factor):
    return None if value is None else value * factor


def bilinear_hardening(E, yield_stress, ultimate, elongation):
    """Plastic modulus H from a bilinear fit to yield, tensile strength and elongation (see the
    module notes). None when the data do not define a hardening slope."""
    for v in (E, yield_stress, ultimate, elongation):
        if not v or not v > 0:          # also refuses not-a-number
            return None
    if ultimate <= yield_stress:
        return None
    eps_y = yield_stress / E
    if elongation <= eps_y:
        return None
    e_t = (ultimate - yield_stress) / (elongation - eps_y)
    if e_t >= E:
        return None
    return E * e_t / (E - e_t)


def _solid(name, cat, rho, E_gpa, nu, uts_mpa, ys_mpa, elong_pct, k, cp, alpha_um, source,
           assumed=(), note="", flexural_mpa=None, estimate_hardening=True):
    m = {
        "name": name,
        "category": cat,
        "kind": "solid",
        "density": None if rho is None else float(rho),
        "E": _scaled(E_gpa, 1e9),
        "nu": nu,
        "yield_stress": _scaled(ys_mpa, 1e6),
        "ultimate": _scaled(uts_mpa, 1e6),
        "elongation": None if elong_pct is None else elong_pct / 100.0,
        "hardening": None,
        "conductivity": k,
        "specific_heat": cp,
        "thermal_expansion": _scaled(alpha_um, 1e-6),
        "flexural_strength": _scaled(flexural_mpa, 1e6),
        "source": source,
        "assumed": list(assumed),
        "note": note,
    }
    if estimate_hardening and m["E"] and m["yield_stress"] and m["ultimate"] and m["elongation"]:
        m["hardening"] = bilinear_hardening(m["E"], m["yield_stress"], m["ultimate"],
                                            m["elongation"])
    if m["hardening"] is not None:
        m["assumed"].append("hardening")
    return m


def _ply(name, rho, e1_gpa, e2_gpa, nu12, g12_gpa, xt, xc, yt, yc, s, a1_um, a2_um, t_mm,
         source, nu23=0.4, assumed=(), note=""):
    """A unidirectional ply: moduli in GPa, strengths in MPa, expansion in um/m K, thickness mm."""
    m = dict.fromkeys(SOLID_KEYS)
    m.update({
        "name": name,
        "category": "composite",
        "kind": "solid",
        "density": float(rho),
        "E1": e1_gpa * 1e9,
        "E2": e2_gpa * 1e9,
        "nu12": nu12,
        "G12": g12_gpa * 1e9,
        "nu23": nu23,
        "alpha1": a1_um * 1e-6,
        "alpha2": a2_um * 1e-6,
        "Xt": xt * 1e6,
        "Xc": xc * 1e6,
        "Yt": yt * 1e6,
        "Yc": yc * 1e6,
        "S": s * 1e6,
        "ply_thickness": t_mm * 1e-3,
        "source": source,
        "assumed": list(assumed),
        "note": note,
    })
    return m


def _fluid(name, cat, rho, mu, k, cp, beta, t_c, source, note=""):
    return {
        "name": name,
        "category": cat,
        "kind": "fluid",
        "density": rho,
        "viscosity": mu,
        "conductivity": k,
        "specific_heat": cp,
        "expansion": beta,
        "reference_temperature": t_c,
        "source": source,
        "assumed": [],
        "note": note,
    }


def is_composite(m) -> bool:
    """Whether a material is an orthotropic ply (it has E1)."""
    if not m:
        return False
    e1 = m.get("E1")
    return e1 is not None and e1 != ""


# --------------------------------------------------------------------------------------------
# Built-in library

# Citations shared by several records.
_MATDATA = "Online materials property database, typical data sheet values"
_HT_TABLES = "Heat-transfer textbook, appendix tables of thermophysical properties"
_HMT_BOOK = "Heat and mass transfer textbook"
_ENG_REF = "Engineering reference web site"
_GAS_TABLE = ("Engineering reference web site (second), table of gas properties at "
              "atmospheric pressure and 27 °C")
_SAT_LIQUIDS = ("University tabulation of the heat and mass transfer textbook's table of "
                "saturated liquids")
_PLY_BOOK = "Composites textbook, table of unidirectional ply data"
_IMPLANT_HANDBOOK = "materials handbook for medical devices"

_SOLIDS = [
    # Steels
    _solid(N_("Structural steel (S275 / A36 type)"), "steel",
           7850, 200, 0.3, 400, 250, 20, 50, 470, 11,
           "E 200 GPa and nu 0.30: common design values of a steel-construction institute; "
           "yield 250 MPa, UTS 400 MPa and elongation 20 % (200 mm gauge): ASTM A36 minimums; "
           "density 7850 kg/m^3: EN 1991-1-1; thermal values: " + _MATDATA + " (A36)",
           note=N_("Minimum specified strengths, so plastic results are conservative.")),
    _solid(N_("Carbon steel AISI 1020 (hot rolled)"), "steel",
           7900, 190, 0.29, 430, 240, 28, 52, 470, 12, _MATDATA),
    _solid(N_("Alloy steel AISI 4140 (quenched and tempered)"), "steel",
           7800, 190, 0.29, 1080, 990, 16, 43, 470, 13, _MATDATA),
    _solid(N_("Stainless steel 304 (annealed)"), "steel",
           7800, 200, 0.28, 580, 230, 43, 16, 480, 17, _MATDATA),
    _solid(N_("Stainless steel 316 (annealed)"), "steel",
           7900, 200, 0.28, 570, 230, 43, 15, 470, 16, _MATDATA),
    # Aluminium alloys
    _solid(N_("Aluminium alloy 6061-T6"), "aluminium",
           2700, 69, 0.33, 310, 270, 10, 170, 900, 24, _MATDATA),
    _solid(N_("Aluminium alloy 6063-T6"), "aluminium",
           2700, 68, 0.33, 240, 210, 11, 200, 900, 23, _MATDATA),
    _solid(N_("Aluminium alloy 2024-T3"), "aluminium",
           2780, 71, 0.33, 480, 320, 15, 120, 880, 23,
           _MATDATA + "; density: general encyclopaedia, article on the alloy"),
    _solid(N_("Aluminium alloy 7075-T6"), "aluminium",
           2810, 70, 0.32, 560, 480, 7.9, 130, 870, 23,
           _MATDATA + "; density: general encyclopaedia, article on the alloy"),
    _solid(N_("Aluminium alloy 5083-O"), "aluminium",
           2700, 68, 0.33, 300, 140, 17, 120, 900, 24, _MATDATA),
    _solid(N_("Cast aluminium A356.0-T6 (356.0-T6)"), "aluminium",
           2600, 70, 0.33, 240, 170, 3.8, 150, 900, 21, _MATDATA),
    # Titanium, copper, nickel and magnesium alloys
    _solid(N_("Titanium grade 2 (annealed)"), "other_metal",
           4500, 110, 0.32, 420, 360, 23, 22, 540, 9.0, _MATDATA),
    _solid(N_("Titanium alloy Ti-6Al-4V (annealed)"), "other_metal",
           4400, 110, 0.32, 1000, 910, 11, 6.8, 560, 8.9, _MATDATA),
    _solid(N_("Copper C11000 (annealed)"), "other_metal",
           9000, 120, 0.34, 220, 69, 50, 390, 390, 17, _MATDATA),
    _solid(N_("Brass C36000 (free-cutting)"), "other_metal",
           8200, 100, 0.31, 430, 200, 14, 120, 380, 21, _MATDATA,
           note=N_("Strengths are mid-range over the tempers listed by the source: UTS 330 to "
                   "530 MPa, yield 140 to 260 MPa, elongation 5.8 to 23 %.")),
    _solid(N_("Nickel alloy 625 (grade 1, annealed)"), "other_metal",
           8600, 200, 0.29, 910, 450, 33, 11, 440, 13, _MATDATA),
    _solid(N_("Nickel alloy 718 (aged)"), "other_metal",
           8220, 208, 0.29, 1407, 1172, 21, None, None, 12.8,
           "Supplier's data sheet for alloy 718 (tensile values at 93 °C)",
           assumed=("nu",),
           note=N_("The source gives no thermal conductivity or specific heat.")),
    _solid(N_("Magnesium alloy AZ31B"), "other_metal",
           1700, 45, 0.29, 255, 150, 8.8, 100, 990, 26, _MATDATA,
           note=N_("Strengths are mid-range over the variants listed by the source: UTS 240 to "
                   "270 MPa, yield 120 to 180 MPa, elongation 5.6 to 12 %.")),
    # Polymers
    _solid(N_("Polycarbonate (PC, unfilled)"), "polymer",
           1200, 2.3, 0.38, 66, 62, 110, 0.2, 1200, 69, _MATDATA,
           estimate_hardening=False),
    _solid(N_("PEEK (unfilled)"), "polymer",
           1300, 4.0, 0.4, 97, None, 43, 0.25, 1700, 52, _MATDATA, assumed=("nu",)),
    _solid(N_("PLA (polylactic acid)"), "polymer",
           1300, 3.5, 0.36, 50, None, 6, 0.13, 1800, None, _MATDATA, assumed=("nu",),
           note=N_("The source gives no thermal expansion coefficient.")),
    _solid(N_("Nylon PA66 (unfilled, dry)"), "polymer",
           1140, 3.1, 0.4, None, 82, 35, 0.25, 1470, 80,
           "Polymer stockist's data (ISO 527, 1183, 22007, 11359); specific heat: "
           + _HT_TABLES,
           assumed=("nu",),
           note=N_("Yield 80 to 85 MPa and elongation at break 20 to 50 % in the source; mid "
                   "values shown.")),
    _solid(N_("High-density polyethylene (HDPE)"), "polymer",
           959, 1.55, 0.4, 30.5, None, 1350, 0.33, 2260, None,
           "Polymer supplier's HDPE data sheet (ASTM D638, D792, converted to SI); thermal "
           "values: " + _HT_TABLES,
           assumed=("nu",),
           note=N_("The sources give no thermal expansion coefficient.")),
    _solid(N_("PTFE (virgin)"), "polymer",
           2150, 0.46, 0.4, 27.6, None, 400, 0.25, 1050, None,
           "Polymer supplier's PTFE data (4000 psi, 66 700 psi, converted to SI); thermal "
           "values: " + _HT_TABLES,
           assumed=("nu",),
           note=N_("The thermal expansion coefficient is left out: the source's value has no "
                   "units.")),
    # Ceramics and glass
    _solid(N_("Alumina 99.5 % (Al2O3)"), "ceramic",
           3890, 370, 0.22, None, None, None, 30, 779, 7.8,
           "Ceramics supplier's data sheet for a 99.5 % alumina; specific heat: " + _HT_TABLES
           + " (polycrystalline alumina)",
           note=N_("Brittle: compare the maximum principal stress with the flexural strength."),
           flexural_mpa=330),
    _solid(N_("Soda-lime glass"), "ceramic",
           2480, 70, 0.23, None, None, None, 1.1, 750, 9.0,
           _MATDATA + " (E, nu, expansion); density, conductivity, specific heat: "
           + _HT_TABLES,
           note=N_("Brittle; strength depends on surface flaws and treatment (the source gives "
                   "41 to 180 MPa).")),
    # Construction materials
    _solid(N_("Concrete (normal weight)"), "construction",
           2400, 30, 0.2, None, None, None, 1.4, 900, 10,
           "General encyclopaedia: density, modulus (30 to 50 GPa, lower end used) and "
           "expansion (8 to 12 um/(m K), middle used); conductivity (1.4 to 2.9) and specific "
           "heat: " + _HT_TABLES,
           assumed=("nu",),
           note=N_("Linear elastic only; concrete cracks in tension at a few MPa.")),
    # Biomaterials (prosthetics and implants)
    _solid(N_("Ti-6Al-4V ELI (ASTM F136, annealed)"), "biomaterial",
           4430, 114, 0.34, 860, 795, 10, 6.7, 526, 8.6,
           "ASTM F136 (minimum tensile strength, yield and elongation); modulus, density and "
           "thermal values: " + _IMPLANT_HANDBOOK,
           note=N_("Implants, pylons, adaptors and connectors of limb prostheses; "
                   "osseointegrated abutments.")),
    _solid(N_("Stainless steel 316LVM (ASTM F138, annealed)"), "biomaterial",
           8000, 193, 0.3, 490, 190, 40, 16.3, 500, 16.0,
           "ASTM F138 (minimum strengths and elongation, annealed); modulus and thermal "
           "values: " + _IMPLANT_HANDBOOK,
           note=N_("Fracture fixation, bone screws and temporary implants.")),
    _solid(N_("Cobalt-chromium-molybdenum, cast (ASTM F75)"), "biomaterial",
           8300, 210, 0.3, 655, 450, 8, None, None, None,
           "ASTM F75 (minimum strengths and elongation, as cast); modulus: "
           + _IMPLANT_HANDBOOK,
           assumed=("nu",),
           note=N_("Joint replacement components (femoral heads and knees).")),
    _solid(N_("Cobalt-chromium-molybdenum, wrought (ASTM F1537, annealed)"), "biomaterial",
           8300, 210, 0.3, 897, 517, 20, None, None, None,
           "ASTM F1537 alloy 1, annealed (minimum strengths and elongation); modulus: "
           + _IMPLANT_HANDBOOK,
           assumed=("nu",),
           note=N_("Femoral stems and bearing surfaces.")),
    _solid(N_("UHMWPE (ASTM F648, implant grade)"), "biomaterial",
           935, 0.8, 0.46, 50, 21, 350, None, None, None,
           "Reference handbook on implant polyethylene (typical values of conventional "
           "unirradiated implant resins)",
           assumed=("nu",),
           note=N_("Bearing surfaces of joint replacements. Creeps under sustained load; the "
                   "curve is the short-time one.")),
    _solid(N_("PEEK, implant grade (unfilled)"), "biomaterial",
           1300, 4.0, 0.4, 100, None, 20, None, None, None,
           "Implant-grade PEEK supplier's data sheet (typical tensile strength, modulus and "
           "minimum elongation)",
           assumed=("nu",),
           note=N_("Spinal cages and trauma devices; radiolucent.")),
    _solid(N_("PMMA bone cement (ISO 5833)"), "biomaterial",
           1180, 1.8, 0.35, None, None, None, None, None, None,
           "ISO 5833 (minimum bending modulus 1.8 GPa and bending strength 50 MPa; "
           "compressive strength at least 70 MPa)",
           assumed=("nu", "density"),
           note=N_("Brittle: linear elastic to fracture. The strength given is the bending "
                   "(flexural) one."),
           flexural_mpa=50),
    _solid(N_("Cortical bone (human femur, along the shaft)"), "biomaterial",
           1900, 17.4, 0.3, 135, 114, 3.1, None, None, None,
           "Journal paper on the mechanical properties of compact bone tissue (tension along "
           "the axis)",
           assumed=("nu", "density"),
           note=N_("Anisotropic and variable between people and sites; along the shaft. For "
                   "bone-implant studies.")),
    _solid(N_("Carbon fibre/epoxy, quasi-isotropic laminate"), "biomaterial",
           1550, 50, 0.3, 600, None, 1.2, None, None, None,
           "Typical quasi-isotropic laminate of standard-modulus carbon fibre (T300 class) in "
           "epoxy, 60 % fibres: composites textbook",
           assumed=("nu",),
           note=N_("Prosthetic feet, sockets and pylons. Modelled as isotropic in the plane of "
                   "the laminate: an approximation; linear elastic to failure."),
           estimate_hardening=False),
    _solid(N_("Polypropylene homopolymer (socket grade)"), "biomaterial",
           905, 1.5, 0.42, 34, 32, 150, None, None, None,
           _MATDATA + " (polypropylene homopolymer, typical)",
           assumed=("nu",),
           note=N_("Thermoformed prosthetic and orthotic sockets.")),
    _solid(N_("Silicone elastomer (Shore 40A, liners)"), "biomaterial",
           1120, 0.0016, 0.49, 7, None, 500, None, None, None,
           "Modulus from the hardness (Shore 40A gives about 1.6 MPa by an empirical "
           "hardness-to-modulus relation); strength and elongation: typical medical silicone, "
           + _MATDATA,
           assumed=("E", "density"),
           note=N_("Prosthetic liners and cosmetic covers. Rubber-like (hyperelastic): the "
                   "modulus holds for small strains only, so no stress-strain curve is drawn."),
           estimate_hardening=False),
]

_COMPOSITE_NOTE = (N_("Unidirectional ply: properties along the fibres (1) and across them (2). "
                      "The through-thickness Poisson ratio nu23, the density and the ply "
                      "thickness are typical values, not from the source."))
_PLY_ASSUMED = ("nu23", "density", "ply_thickness")

_SOLIDS += [
    _ply(N_("Carbon/epoxy T300/5208 (UD ply)"), 1600, 181, 10.3, 0.28, 7.17,
         1500, 1500, 40, 246, 68, 0.02, 22.5, 0.125, _PLY_BOOK,
         assumed=_PLY_ASSUMED, note=_COMPOSITE_NOTE),
    _ply(N_("Glass/epoxy Scotchply 1002 (UD ply)"), 1800, 38.6, 8.27, 0.26, 4.14,
         1062, 610, 31, 118, 72, 8.6, 22.1, 0.25, _PLY_BOOK,
         assumed=_PLY_ASSUMED, note=_COMPOSITE_NOTE),
    _ply(N_("Boron/epoxy B(4)/5505 (UD ply)"), 2000, 204, 18.5, 0.23, 5.59,
         1260, 2500, 61, 202, 67, 6.1, 30.3, 0.125, _PLY_BOOK,
         assumed=_PLY_ASSUMED, note=_COMPOSITE_NOTE),
]

_IDEAL_GAS = N_("Ideal gas: expansion coefficient 1/T.")
_GAS_1ATM = "Fluid-mechanics textbook, table of gas properties at 1 atm"

_FLUIDS = [
    _fluid(N_("Water at 300 K"), "water", 997.0, 0.000855, 0.613, 4179.0, 0.0002761, 26.85,
           _HMT_BOOK + ", table of saturated water"),
    _fluid(N_("Water at 7 °C"), "water", 999.9, 0.001434, 0.574, 4201.0, None, 6.85,
           _ENG_REF + ", water thermophysical properties (280 K)"),
    _fluid(N_("Water at 47 °C"), "water", 989.4, 0.000577, 0.6397, 4181.0, None, 46.85,
           _ENG_REF + ", water thermophysical properties (320 K)"),
    _fluid(N_("Water at 87 °C"), "water", 967.4, 0.0003261, 0.6738, 4202.0, None, 86.85,
           _ENG_REF + ", water thermophysical properties (360 K)"),
    _fluid(N_("Sea water (20 °C, salinity 35 g/kg)"), "water",
           1025.0, 0.00109, None, 4007.0, None, 20.0,
           _ENG_REF + ", seawater properties",
           note=N_("The source gives no thermal conductivity.")),
    _fluid(N_("Engine oil (unused) at 20 °C"), "liquid",
           888.23, 0.799, 0.145, 1880.0, 0.0007, 20.0, _SAT_LIQUIDS),
    _fluid(N_("Ethylene glycol at 20 °C"), "liquid",
           1116.65, 0.0214, 0.249, 2382.0, 0.00065, 20.0, _SAT_LIQUIDS),
    _fluid(N_("Glycerin at 20 °C"), "liquid",
           1264.02, 1.49, 0.286, 2386.0, 0.0005, 20.0, _SAT_LIQUIDS),
    _fluid(N_("Air at 250 K"), "gas", 1.3947, 1.596e-5, 0.0223, 1006.0, 1 / 250, -23.15,
           _HMT_BOOK + ", table of air at atmospheric pressure", note=_IDEAL_GAS),
    _fluid(N_("Air at 300 K"), "gas", 1.1614, 1.846e-5, 0.0263, 1007.0, 1 / 300, 26.85,
           _HMT_BOOK + ", table of air at atmospheric pressure", note=_IDEAL_GAS),
    _fluid(N_("Air at 350 K"), "gas", 0.995, 2.082e-5, 0.03, 1009.0, 1 / 350, 76.85,
           _HMT_BOOK + ", table of air at atmospheric pressure", note=_IDEAL_GAS),
    _fluid(N_("Air at 400 K"), "gas", 0.8711, 2.301e-5, 0.0338, 1014.0, 1 / 400, 126.85,
           _HMT_BOOK + ", table of air at atmospheric pressure", note=_IDEAL_GAS),
    _fluid(N_("Nitrogen at 27 °C"), "gas", 1.1421, 1.784e-5, 0.0262, 1040.8, 1 / 300.15, 27.0,
           _GAS_TABLE, note=_IDEAL_GAS),
    _fluid(N_("Oxygen at 27 °C"), "gas", 1.3007, 2.063e-5, 0.02676, 920.3, 1 / 300.15, 27.0,
           _GAS_TABLE, note=_IDEAL_GAS),
    _fluid(N_("Hydrogen at 27 °C"), "gas", 0.08185, 8.963e-6, 0.182, 14314.0, 1 / 300.15, 27.0,
           _GAS_TABLE, note=_IDEAL_GAS),
    _fluid(N_("Carbon dioxide at 27 °C"), "gas",
           1.7973, 1.4958e-5, 0.016572, 871.0, 1 / 300.15, 27.0, _GAS_TABLE, note=_IDEAL_GAS),
    _fluid(N_("Methane at 50 °C"), "gas", 0.605, 1.191e-5, 0.03766, 2302.0, 1 / 323.15, 50.0,
           _GAS_1ATM, note=_IDEAL_GAS),
    _fluid(N_("Steam at 50 °C (1 atm, ideal gas)"), "gas",
           0.6794, 1.078e-5, 0.02032, 1874.0, 1 / 323.15, 50.0, _GAS_1ATM, note=_IDEAL_GAS),
]

# Old (0.6) names of library materials.
ALIASES = {
    "Stainless steel 304": "Stainless steel 304 (annealed)",
    "Titanium alloy Ti-6Al-4V": "Titanium alloy Ti-6Al-4V (annealed)",
}


# --------------------------------------------------------------------------------------------
# Lookup and search

def solids(include_custom: bool = True) -> List[Dict[str, Any]]:
    out = copy.deepcopy(_SOLIDS)
    if include_custom:
        out += [m for m in load_custom() if m["kind"] == "solid"]
    return out


def fluids(include_custom: bool = True) -> List[Dict[str, Any]]:
    out = copy.deepcopy(_FLUIDS)
    if include_custom:
        out += [m for m in load_custom() if m["kind"] == "fluid"]
    return out


def _pool(kind):
    pool = []
    if kind != "fluid":
        pool += solids(True)
    if kind != "solid":
        pool += fluids(True)
    return pool


def find(name: str, kind: Optional[str] = None) -> Optional[Dict[str, Any]]:
    """A material by name (old 0.6 names are accepted); None when it is not in the library."""
    name = ALIASES.get(name, name)
    for m in _pool(kind):
        if m.get("name") == name:
            return m
    return None


def composite(name: str) -> Dict[str, Any]:
    """A composite ply of the library by name (KeyError if there is none)."""
    m = find(name, "solid")
    if is_composite(m):
        return m
    raise KeyError("no composite ply named '" + str(name) + "'")


def properties(m: Dict[str, Any]) -> Dict[str, Optional[float]]:
    """Only the numerical properties of a material (no name, source or notes)."""
    if m.get("kind") == "solid":
        keys = SOLID_KEYS + COMPOSITE_KEYS if is_composite(m) else SOLID_KEYS
    else:
        keys = FLUID_KEYS
    return {k: m.get(k) for k in keys}


def _text(value):
    # A hand-edited custom record may hold a number (or anything else) where a text belongs;
    # search must still work, so such a value is searched by its text form.
    if value is None:
        return ""
    return value if isinstance(value, str) else str(value)


def search(text: str, kind: Optional[str] = None) -> List[Dict[str, Any]]:
    """Materials whose name, category or source contains every word of `text` (any case)."""
    words = text.lower().split()
    out = []
    for m in _pool(kind):
        label = CATEGORY_LABEL.get(m.get("category"), "")
        hay = " ".join((_text(m.get("name")), label, _text(m.get("source")))).lower()
        if all(w in hay for w in words):
            out.append(m)
    return out


# --------------------------------------------------------------------------------------------
# Custom materials file
#
# The file is the only state: every query reads it again. Writes go through a temporary file
# and a replacing rename, so a reader sees the old or the new file, never half of one. A file
# that cannot be parsed is never overwritten by a save: it is first moved aside to a backup
# and the save is refused with a message naming the backup. Elements that the reader skips
# (hand-edited records it cannot use) are kept unchanged through later saves.

_CUSTOM_FILE = "materials.json"
_USER_KEYS = frozenset(SOLID_KEYS + COMPOSITE_KEYS + FLUID_KEYS + ("name", "kind", "note",
                                                                    "source"))


class _Unreadable(Exception):
    """The custom materials file exists but does not hold a JSON array."""


def custom_path() -> str:
    home = os.environ.get("QORVANE_HOME")
    folder = home if home else os.path.join(os.path.expanduser("~"), ".qorvane")
    return os.path.join(folder, _CUSTOM_FILE)


_CUSTOM_SIZE_LIMIT = 64_000_000


def _read_document(path):
    """The file's array; None when there is no file; _Unreadable when it is damaged.
    Only a regular file of at most 64 MB is read (see _atomic.read_bytes); a pipe or a
    device at the path raises OSError instead of hanging every query."""
    try:
        raw = _atomic.read_bytes(path, _CUSTOM_SIZE_LIMIT)
    except FileNotFoundError:
        return None
    packed = _filekind.foreign(raw[:_filekind.HEAD])
    if packed:
        raise _Unreadable("it is %s, which is not read as a materials file" % packed[0])
    try:
        # a byte-order mark, as editors on Windows write one, is no part of the document
        doc = json.loads(raw.decode("utf-8-sig"))
    except UnicodeDecodeError as e:
        raise _Unreadable("its text holds a character that is not UTF-8 at line %d column %d"
                          % _filekind.undecodable_at(raw, e)) from e
    except (ValueError, RecursionError) as e:  # malformed JSON, nesting too deep to read
        raise _Unreadable(str(e)) from e
    if not isinstance(doc, list):
        raise _Unreadable("the document is not a list of materials")
    return doc


def _usable(element):
    return (isinstance(element, dict) and bool(element.get("name"))
            and element.get("kind") in ("solid", "fluid"))


def _as_custom(element):
    m = dict(element)
    m["category"] = CUSTOM
    m.setdefault("source", "User-defined")
    m.setdefault("assumed", [])
    m.setdefault("note", "")
    return m


def load_custom() -> List[Dict[str, Any]]:
    """Materials the user saved (a damaged file is ignored, never fatal)."""
    try:
        doc = _read_document(custom_path())
    except (OSError, _Unreadable):
        return []
    return [_as_custom(e) for e in doc or () if _usable(e)]


def save_custom(materials) -> None:
    path = custom_path()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    _atomic.write_text(path, _atomic.json_text(materials, indent=2))


def _backup_name(path):
    stamp = time.strftime("%Y%m%d-%H%M%S")
    candidate = "%s.damaged-%s" % (path, stamp)
    n = 1
    while os.path.lexists(candidate):
        candidate = "%s.damaged-%s-%d" % (path, stamp, n)
        n += 1
    return candidate


def _stored_for_rewrite():
    """The file's elements as the next save writes them back.

    Usable records are written as the reader gives them (without "category"); other elements
    stay as they are. A damaged file is moved to a backup and the save refused, so that no
    material the user saved is lost without a word.
    """
    path = custom_path()
    try:
        doc = _read_document(path)
    except _Unreadable as e:
        backup = _backup_name(path)
        os.rename(path, backup)
        raise ValueError(
            "The custom materials file %s could not be read (%s), so nothing was saved. It "
            "has been kept as %s; save again to start a new file, or mend the old one and "
            "put it back." % (path, e, backup)) from None
    except OSError as e:
        raise OSError("The custom materials file %s could not be read (%s), so nothing was "
                      "saved." % (path, e.strerror or e)) from e
    out = []
    for element in doc or ():
        if _usable(element):
            rec = _as_custom(element)
            del rec["category"]
            out.append(rec)
        else:
            out.append(element)
    return out


def _same(element, name, kind):
    return _usable(element) and element["name"] == name and element["kind"] == kind


def add_custom(material) -> Dict[str, Any]:
    """Save a material (replacing one of the same name and kind). Library names are reserved."""
    rec = {k: v for k, v in material.items() if k in _USER_KEYS}
    raw = rec.get("name")
    name = ("" if raw is None else str(raw)).strip()
    rec["name"] = name
    if not name:
        raise ValueError("a custom material needs a name")
    if rec.get("kind") not in ("solid", "fluid"):
        raise ValueError("kind must be 'solid' or 'fluid'")
    if any(m["name"] == name for m in _SOLIDS + _FLUIDS):
        raise ValueError("'" + name + "' is a library material; choose another name")
    rec.setdefault("source", "User-defined")
    kept = [e for e in _stored_for_rewrite() if not _same(e, name, rec["kind"])]
    save_custom(kept + [rec])
    rec["category"] = CUSTOM
    return rec


def remove_custom(name, kind) -> bool:
    if not any(m["name"] == name and m["kind"] == kind for m in load_custom()):
        return False
    save_custom([e for e in _stored_for_rewrite() if not _same(e, name, kind)])
    return True


# --------------------------------------------------------------------------------------------
# Reference stress-strain curve

def stress_strain(m: Dict[str, Any]) -> Optional[Dict[str, Any]]:
    """The engineering stress-strain curve a library material stands for, for reference:
    {"kind", "points" [(strain, stress Pa) ...], "yield", "ultimate"}. "bilinear": elastic to
    the yield point, then straight to the tensile strength at the elongation at break, the curve
    the elastoplastic solver's hardening modulus is fitted to; "brittle": elastic to fracture
    (at the tensile strength, or the flexural strength of ceramics, glass and bone cement);
    "no_yield": ductile but with no yield point in the data (elastic to the tensile strength,
    then level to the elongation at break). None where the data define no curve, or the material is rubber-like (the note says so)."""
    def value(key):
        # A hand-edited custom record may hold a text where a number belongs.
        v = m.get(key)
        if v is not None and not isinstance(v, numbers.Real):
            name = m.get("name")
            raise TypeError(
                "%s has %s as its %s, where a number belongs; give %s a number in SI units, "
                "or leave it out." % (
                    "The material %r" % name if name else "The material record",
                    "the text %r" % v if isinstance(v, str)
                    else "a value of type %s" % type(v).__name__, key, key))
        return v

    E = value("E")
    sy = value("yield_stress")
    su = value("ultimate")
    ef = value("elongation")
    if not E or E <= 0:
        return None
    if E < 1e7:
        return None

    def curve(kind, points, yld):
        return {"kind": kind, "points": points, "yield": yld, "ultimate": points[-1]}

    if sy and su and ef and su >= sy and ef > sy / E:
        return curve("bilinear", [(0.0, 0.0), (sy / E, sy), (ef, su)], (sy / E, sy))
    if sy and ef and ef > sy / E and not su:
        return curve("bilinear", [(0.0, 0.0), (sy / E, sy), (ef, sy)], (sy / E, sy))
    top = su if su else value("flexural_strength")
    if not top:
        return None
    fracture = ef if ef and ef <= 1.05 * top / E else top / E
    if su and ef and ef > 1.05 * su / E:
        return curve("no_yield", [(0.0, 0.0), (su / E, su), (ef, su)], None)
    return curve("brittle", [(0.0, 0.0), (fracture, top)], None)
