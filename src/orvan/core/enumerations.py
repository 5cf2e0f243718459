"""Provides the custom enums used throughout the modules."""

from enum import Enum, StrEnum, unique


@unique
class CaseStyle(StrEnum):
    SNAKE = "Snake"
    CAMEL = "Camel"
    PASCAL = "Pascal"
    KEBAB = "Kebab"


@unique
class DistFamily(StrEnum):
    GAUSSIAN = "Gaussian"
    BINOMIAL = "Binomial"
    POISSON = "Poisson"
    GAMMA = "Gamma"
    INVERSE_GAUSSIAN = "InverseGaussian"


@unique
class EstMethod(StrEnum):
    TAYLOR = "Taylor"
    BRR = "BRR"
    BOOTSTRAP = "Bootstrap"
    JACKKNIFE = "Jackknife"
    SDR = "SDR"


@unique
class FitMethod(StrEnum):
    ML = "ML"
    REML = "REML"


@unique
class MeanVarMode(StrEnum):
    EQUAL_VAR = "Equal Variances"
    UNEQUAL_VAR = "Unequal Variances"


@unique
class ModelType(StrEnum):
    LINEAR = "Linear"
    LOGISTIC = "Logistic"
    POISSON = "Poisson"
    GAMMA = "Gamma"


@unique
class MissingKind(StrEnum):
    DONT_KNOW = "dnk"
    REFUSED = "refused"
    STRUCTURAL = "struct"
    SYSTEM = "system"
    NO_ANSWER = "no_answer"


@unique
class MissingMechanism(StrEnum):
    MCAR = "Completely Missing At Random"
    MAR = "Missing At Random"
    MNAR = "Missing Not At Random"


@unique
class LetterCase(str, Enum):
    LOWER = "lower"
    UPPER = "upper"
    TITLE = "title"
    ORIGINAL = "original"


@unique
class LinkFunction(StrEnum):
    IDENTITY = "identity"
    LOGIT = "logit"
    LOG = "log"
    INVERSE = "inverse"
    INVERSE_SQUARED = "inverse_squared"


@unique
class MeasurementType(StrEnum):
    CONTINUOUS = "Numerical Continuous"
    DISCRETE = "Numerical Discrete"
    NOMINAL = "Categorical Nominal"
    ORDINAL = "Categorical Ordinal"
    STRING = "String"
    BOOLEAN = "Boolean"
    DATETIME = "Datetime"


@unique
class OnePropSizeMethod(StrEnum):
    WALD = "Wald"
    FLEISS = "Fleiss"
    WILSON = "Wilson"
    AGRESTI_COULL = "Agresti-Coull"
    CLOPPER_PEARSON = "Clopper-Pearson"


@unique
class PopParam(StrEnum):
    MEAN = "Mean"
    TOTAL = "Total"
    PROP = "Proportion"
    RATIO = "Ratio"
    MEDIAN = "Median"


@unique
class PPSMethod(StrEnum):
    BREWER = "PPS Brewer"
    MURPHY = "PPS Murphy"
    RS = "PPS Rao-Sampford"
    SYS = "PPS Systematic"
    WR = "PPS with replacement"


@unique
class PropVarMode(StrEnum):
    ALT_PROPS = "Alternative Proportions"
    POOLED_PROP = "Pooled Proportion"
    MAX_VAR = "Maximum Variance"


@unique
class QuantileMethod(StrEnum):
    LOWER = "Lower"
    HIGHER = "Higher"
    NEAREST = "Nearest"
    LINEAR = "Linear"
    MIDDLE = "Middle"


@unique
class SelectMethod(StrEnum):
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
    WALD = "Wald (closed-form)"
    NEWCOMBE = "Newcombe"
    MIETTINEN_NURMINEN = "Miettinen-Nurminen"
    FARRINGTON_MANNING = "Farrington-Manning"


@unique
class TableType(StrEnum):
    ONE_WAY = "One-Way"
    TWO_WAY = "Two-Way"


@unique
class TableUnits(StrEnum):
    PROPORTION = "Proportion"
    PERCENT = "Percent"
    COUNT = "Count"


@unique
class TTestType(StrEnum):
    ONE_SAMPLE = "One-Sample"
    TWO_SAMPLE = "Two-Sample"
