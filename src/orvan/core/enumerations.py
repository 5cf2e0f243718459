"""Provides the custom enums used throughout the modules."""

from enum import Enum, StrEnum, unique


@unique
class CaseStyle(StrEnum):
    """Naming styles of `Wrangling.clean_names`: SNAKE, CAMEL, PASCAL, KEBAB."""

    SNAKE = "Snake"
    CAMEL = "Camel"
    PASCAL = "Pascal"
    KEBAB = "Kebab"


@unique
class DistFamily(StrEnum):
    """Distribution families of `GLM.fit`: GAUSSIAN, BINOMIAL, POISSON, GAMMA, INVERSE_GAUSSIAN."""

    GAUSSIAN = "Gaussian"
    BINOMIAL = "Binomial"
    POISSON = "Poisson"
    GAMMA = "Gamma"
    INVERSE_GAUSSIAN = "InverseGaussian"


@unique
class EstMethod(StrEnum):
    """Variance methods: TAYLOR (linearisation) and the replicate methods BRR, BOOTSTRAP, JACKKNIFE, SDR."""

    TAYLOR = "Taylor"
    BRR = "BRR"
    BOOTSTRAP = "Bootstrap"
    JACKKNIFE = "Jackknife"
    SDR = "SDR"


@unique
class FitMethod(StrEnum):
    """Fitting methods of mixed models: ML and REML."""

    ML = "ML"
    REML = "REML"


@unique
class MeanVarMode(StrEnum):
    """Variance assumptions of a two-group comparison: equal or unequal variances."""

    EQUAL_VAR = "Equal Variances"
    UNEQUAL_VAR = "Unequal Variances"


@unique
class ModelType(StrEnum):
    """Model kinds: LINEAR, LOGISTIC, POISSON, GAMMA."""

    LINEAR = "Linear"
    LOGISTIC = "Logistic"
    POISSON = "Poisson"
    GAMMA = "Gamma"


@unique
class MissingKind(StrEnum):
    """Kinds of missing-value codes: don't know, refused, structural, system, no answer."""

    DONT_KNOW = "dnk"
    REFUSED = "refused"
    STRUCTURAL = "struct"
    SYSTEM = "system"
    NO_ANSWER = "no_answer"


@unique
class MissingMechanism(StrEnum):
    """Missing-data mechanisms: MCAR, MAR, MNAR."""

    MCAR = "Completely Missing At Random"
    MAR = "Missing At Random"
    MNAR = "Missing Not At Random"


@unique
class LetterCase(str, Enum):
    """Letter case of cleaned snake and kebab names: LOWER, UPPER, TITLE, ORIGINAL.

    Its text form is the qualified member name (``LetterCase.LOWER``); compare
    with the member or read ``value`` for the text.
    """

    LOWER = "lower"
    UPPER = "upper"
    TITLE = "title"
    ORIGINAL = "original"


@unique
class LinkFunction(StrEnum):
    """Link functions of `GLM.fit`: IDENTITY, LOGIT, LOG, INVERSE, INVERSE_SQUARED."""

    IDENTITY = "identity"
    LOGIT = "logit"
    LOG = "log"
    INVERSE = "inverse"
    INVERSE_SQUARED = "inverse_squared"


@unique
class MeasurementType(StrEnum):
    """Measurement types of columns in a sample's schema: continuous, discrete, nominal,
    ordinal, string, boolean, datetime.
    """

    CONTINUOUS = "Numerical Continuous"
    DISCRETE = "Numerical Discrete"
    NOMINAL = "Categorical Nominal"
    ORDINAL = "Categorical Ordinal"
    STRING = "String"
    BOOLEAN = "Boolean"
    DATETIME = "Datetime"


@unique
class OnePropSizeMethod(StrEnum):
    """Sample-size methods of `SampSize`: WALD and FLEISS (WILSON, AGRESTI_COULL and
    CLOPPER_PEARSON are named but not computed by the calculator).
    """

    WALD = "Wald"
    FLEISS = "Fleiss"
    WILSON = "Wilson"
    AGRESTI_COULL = "Agresti-Coull"
    CLOPPER_PEARSON = "Clopper-Pearson"


@unique
class PopParam(StrEnum):
    """Population parameters: MEAN, TOTAL, PROP (proportion), RATIO, MEDIAN."""

    MEAN = "Mean"
    TOTAL = "Total"
    PROP = "Proportion"
    RATIO = "Ratio"
    MEDIAN = "Median"


@unique
class PPSMethod(StrEnum):
    """PPS selection methods of `Selection`: BREWER, MURPHY, RS (Rao-Sampford), SYS
    (systematic), WR (with replacement).
    """

    BREWER = "PPS Brewer"
    MURPHY = "PPS Murphy"
    RS = "PPS Rao-Sampford"
    SYS = "PPS Systematic"
    WR = "PPS with replacement"


@unique
class PropVarMode(StrEnum):
    """Variance of a difference of proportions in `SampSize.compare_props`: ALT_PROPS,
    POOLED_PROP, MAX_VAR.
    """

    ALT_PROPS = "Alternative Proportions"
    POOLED_PROP = "Pooled Proportion"
    MAX_VAR = "Maximum Variance"


@unique
class QuantileMethod(StrEnum):
    """Rules that pick a quantile from a weighted distribution: LOWER, HIGHER, NEAREST,
    LINEAR, MIDDLE.
    """

    LOWER = "Lower"
    HIGHER = "Higher"
    NEAREST = "Nearest"
    LINEAR = "Linear"
    MIDDLE = "Middle"


@unique
class SelectMethod(StrEnum):
    """Selection methods, simple random and PPS."""

    SRS_WR = "SRS with replacement"
    SRS_WOR = "SRS without replacement"
    SRS_SYS = "Systematic"
    PPS_BREWER = "PPS Brewer"
    PPS_MURPHY = "PPS Murphy"
    PPS_RS = "PPS Rao-Sampford"
    PPS_SYS = "PPS Systematic"
    PPS_WR = "PPS with replacement"
    GRS = "General"


@unique
class SingletonMethod(StrEnum):
    """Estimation options for strata with singleton PSU"""

    ERROR = "Raise Error when one PSU in a stratum"
    SKIP = "Set variance to zero and skip stratum with one PSU"
    CERTAINTY = "Use SSUs or lowest units to estimate the variance"
    COMBINE = "Combine the strata with the singleton psu to another stratum"


@unique
class TwoPropsSizeMethod(StrEnum):
    """Size methods of `SampSize.compare_props`: WALD (the others are named but not
    computed).
    """

    WALD = "Wald (closed-form)"
    NEWCOMBE = "Newcombe"
    MIETTINEN_NURMINEN = "Miettinen-Nurminen"
    FARRINGTON_MANNING = "Farrington-Manning"


@unique
class TableType(StrEnum):
    """Table layouts: ONE_WAY and TWO_WAY."""

    ONE_WAY = "One-Way"
    TWO_WAY = "Two-Way"


@unique
class TableUnits(StrEnum):
    """Cell units of `Categorical.tabulate`: PROPORTION, PERCENT, COUNT (weighted counts)."""

    PROPORTION = "Proportion"
    PERCENT = "Percent"
    COUNT = "Count"


@unique
class TTestType(StrEnum):
    """T-test kinds: one-sample and two-sample."""

    ONE_SAMPLE = "One-Sample"
    TWO_SAMPLE = "Two-Sample"
