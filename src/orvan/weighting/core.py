"""The weighting namespace of a sample: weight adjustments and replicate weights.

``Sample.weighting`` hands out a :class:`Weighting` bound to the sample. Its
methods adjust the design weight (nonresponse adjustment, normalisation,
post-stratification, raking, calibration) or create replicate weights (BRR,
jackknife, bootstrap): they run a kernel of ``orvan.engine.weighting`` over the
sample's columns, write the new columns into the sample's frame, point the
design at them and return the sample, so that calls chain.

Every method checks its request and runs its kernels before it stores
anything: a failed call leaves the sample's frame and design as they were.

The methods live in private sibling modules by concern, each a mixin of
:class:`Weighting`: ``_replicates`` (BRR, jackknife, bootstrap),
``_nonresponse``, ``_normalize``, ``_poststratify``, ``_raking`` and
``_calibration``; ``_common`` holds what they share (new column names,
grouping terms, the grouping of domain keys, weight arrays, the one
write-back). Their helpers stay importable from this module.
"""

from __future__ import annotations

import logging

from orvan.engine.label_codes import DomainCodes as DomainCodes
from orvan.engine.weighting.adj_raking import RakeResult as RakeResult
from orvan.weighting._calibration import _Calibration
from orvan.weighting._calibration import _column_name as _column_name
from orvan.weighting._calibration import _expand_term as _expand_term
from orvan.weighting._calibration import _is_number as _is_number
from orvan.weighting._calibration import _match_term_targets as _match_term_targets
from orvan.weighting._common import _NO_DOMAIN as _NO_DOMAIN
from orvan.weighting._common import _check_positive_targets as _check_positive_targets
from orvan.weighting._common import _column_values as _column_values
from orvan.weighting._common import _extract_cols_from_term as _extract_cols_from_term
from orvan.weighting._common import _free_prefix as _free_prefix
from orvan.weighting._common import _name_rep_cols as _name_rep_cols
from orvan.weighting._common import _normalize_by_term as _normalize_by_term
from orvan.weighting._common import _rep_columns as _rep_columns
from orvan.weighting._common import _unique_name as _unique_name
from orvan.weighting._common import _weight_array as _weight_array
from orvan.weighting._nonresponse import _lost_weight_warning as _lost_weight_warning
from orvan.weighting._nonresponse import _NonresponseAdjustment
from orvan.weighting._normalize import _Normalization
from orvan.weighting._poststratify import _PostStratification
from orvan.weighting._poststratify import _refuse_mapping_without_by as _refuse_mapping_without_by
from orvan.weighting._raking import _num_sort_key_label as _num_sort_key_label
from orvan.weighting._raking import _num_sort_key_token as _num_sort_key_token
from orvan.weighting._raking import _Raking
from orvan.weighting._replicates import _DEFAULT_REP_PREFIX as _DEFAULT_REP_PREFIX
from orvan.weighting._replicates import _METHOD_LABEL as _METHOD_LABEL
from orvan.weighting._replicates import _PSU_INDEX as _PSU_INDEX
from orvan.weighting._replicates import _ROW_POS as _ROW_POS
from orvan.weighting._replicates import _STRATUM_CODE as _STRATUM_CODE
from orvan.weighting._replicates import _canonical_psu_table as _canonical_psu_table
from orvan.weighting._replicates import _jkn_stratified_coefs as _jkn_stratified_coefs
from orvan.weighting._replicates import _key_cols as _key_cols
from orvan.weighting._replicates import _psu_table_from_index as _psu_table_from_index
from orvan.weighting._replicates import _replicate_df as _replicate_df
from orvan.weighting._replicates import _ReplicateWeights

log = logging.getLogger(__name__)


class Weighting(
    _ReplicateWeights,
    _NonresponseAdjustment,
    _Normalization,
    _PostStratification,
    _Raking,
    _Calibration,
):
    """Weight adjustments and replicate weights of one sample.

    Reached as ``sample.weighting``. The adjustments (`adjust_nr`,
    `normalize`, `poststratify`, `rake`, `calibrate`) write a new weight
    column, adjust every replicate-weight column the same way and point the
    design at the new columns; `create_brr_wgts`, `create_jk_wgts` and
    `create_bs_wgts` add replicate weights and their description.

    Parameters
    ----------
    sample : Sample
        The sample whose weights are adjusted.

    Notes
    -----
    Every adjustment changes the sample in place and returns it. A second
    adjustment starts from the weight the first one wrote: rake a
    `Sample.clone` of the original to start from the design weight again.

    Examples
    --------
    >>> import polars as pl
    >>> from orvan import Design, Sample
    >>> hh = pl.read_csv("examples/household_survey.csv")
    >>> s = Sample(hh, Design(stratum="region", psu="village", wgt="weight"))
    >>> ps = s.clone()
    >>> _ = ps.weighting.poststratify({"urban": 60000, "rural": 90000}, by="area")
    >>> ps.design.wgt, s.design.wgt
    ('orvan_poststratified_weight', 'weight')
    """
