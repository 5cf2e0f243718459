"""Every module, class, method, record field and module-level name that the
package documents stays importable where it is documented, and private
functions that gained parameters still take the calls written the documented
way (the new parameters are keyword-only, with defaults).

``_NAMES`` maps a module to the names it must offer, a ``Class.attr`` entry
being an attribute (method, property, class setting, record field or enum
member) of a class of that module (a special method such as ``__repr__``
counts only when a class other than ``object`` defines it); a module with nothing to offer (an empty
package or module) maps to "" and must still import. A name that moves to
another module stays importable from here by a re-export. Functions local to
another function are not listed.
"""

from __future__ import annotations

import dataclasses
import importlib
import importlib.util
import inspect
from pathlib import Path

import numpy as np
import polars as pl
import pytest

_NAMES: dict[str, str] = {
    "orvan": (
        "__all__ CaseStyle Cat Categorical Category CellEst CertaintyError ChiSquare col ComparisonProb "
        "create_from_csv create_from_dta create_from_parquet create_from_sas create_from_sav create_from_spss "
        "create_from_stata Cross DescribeResult Design DF DimensionError DT enable_debug enable_logging Estimate "
        "Estimation EstMethod FDist Feature FitMethod GLM GLMFit GLMPred LabelError LetterCase LinkFunction lit "
        "load_dataset _maybe_install_rich MeasurementType MethodError ModelError ModelType Number OnePropSizeMethod "
        "OrvanError ParamEst PopParam PPSMethod ProbError QuantileMethod RandomState RE read_csv read_dta "
        "read_parquet read_sas read_sav read_spss read_stata register_sample_accessor RepWeights Sample SampSize "
        "SampSizeConfigs scan_csv scan_parquet seed_from_random_state Selection SinglePSUError SingletonMethod Table "
        "TableStats TableType TableUnits Target TargetMean TargetProp TargetTwoMeans TargetTwoProps "
        "temporary_log_level TTestOneGroup TTestResults TTestTwoGroups TwoVarianceStats __version__ when write_csv "
        "write_dta write_parquet write_sas write_sav write_spss write_stata"
    ),
    "orvan.__main__": "main",
    "orvan.categorical": (
        "__all__ Categorical CellEst ComparisonProb Table TableStats TTestOneGroup TTestResults TTestTwoGroups "
        "TwoVarianceStats"
    ),
    "orvan.categorical.base": "Categorical Categorical.tabulate Categorical.ttest Categorical.ttest_one_group log",
    "orvan.categorical.table": (
        "CellEst CellEst.colvar CellEst.cv CellEst.est CellEst.from_param CellEst.lci CellEst.rowvar CellEst.se "
        "CellEst.to_dict CellEst.uci _compose_cell _DECIMAL_KEYS _enum_label _headers_for_display _interval_key_str "
        "_is_levels_numerically_sorted _is_missing _level_index_key _MISSING _Missing _numkey _pick _pick_if_none "
        "_reindex_polars _reindex_rows_only render_plain_table _resolve_width_for _rows_for_display show_table Table "
        "Table.DECIMALS Table.PRINT_WIDTH Table.__repr__ Table.__rich_console__ Table.__str__ Table._decimals "
        "Table._decimals_map Table._frozen Table._merge Table._normalize_decimals Table._pad_and_surround "
        "Table._print_width Table._resolve_print_width Table.add_estimate Table.add_param Table.alpha Table.colvals "
        "Table.colvar Table.crosstab Table.decimals Table.estimates Table.extend_estimates Table.extend_params "
        "Table.fill_missing Table.is_crosstab Table.one_way Table.print_width Table.rowvals Table.rowvar "
        "Table.set_decimals Table.set_levels Table.set_stats Table.show Table.stats Table.style Table.to_dict "
        "Table.to_polars Table.to_records Table.two_way Table.type Table.update TableStats TableStats.lr_adj "
        "TableStats.lr_unadj TableStats.pearson_adj TableStats.pearson_unadj _TBL_SLOTS _ui_module"
    ),
    "orvan.categorical.ttest": (
        "Category ComparisonProb ComparisonProb.greater_than ComparisonProb.less_than ComparisonProb.not_equal "
        "DimensionError field _fmt_fixed _fmt_p GroupLevels GroupLevels.levels GroupLevels.var _iter_estimates_sorted "
        "log MethodError msgspec Number _panel_settings ParamEst _plain_one_sample _plain_two_sample "
        "_render_plain_table _resolve_width_for _rows_for_plain _stats_summary_line ttest_to_markdown ttest_to_polars "
        "ttest_to_records TtestEst TtestEst.by TtestEst.by_level TtestEst.cv TtestEst.est TtestEst.from_param "
        "TtestEst.group TtestEst.group_level TtestEst.lci TtestEst.se TtestEst.uci TtestEst.y TtestEst.y_level "
        "TTestOneGroup TTestOneGroup.__rich_console__ TTestOneGroup.__str__ TTestOneGroup.alpha "
        "TTestOneGroup.estimates TTestOneGroup.mean_h0 TTestOneGroup.show TTestOneGroup.stats TTestOneGroup.y "
        "TTestResults TTestResults.__getitem__ TTestResults.__iter__ TTestResults.__len__ "
        "TTestResults.__rich_console__ TTestResults.__str__ TTestResults.items TTestStats TTestStats.df "
        "TTestStats.p_value TTestStats.value TTestTwoGroups TTestTwoGroups.__rich_console__ TTestTwoGroups.__str__ "
        "TTestTwoGroups.alpha TTestTwoGroups.estimates TTestTwoGroups.groups TTestTwoGroups.paired "
        "TTestTwoGroups.show TTestTwoGroups.stats TTestTwoGroups.y TwoVarianceStats TwoVarianceStats.equal_var "
        "TwoVarianceStats.unequal_var _UI_KEY_RESULTS _ui_module _validate_one_sample _validate_two_sample"
    ),
    "orvan.core": (
        "__all__ CaseStyle Cat Category ChiSquare col Cross DescribeResult Design DF DT EstMethod FDist Feature "
        "FitMethod LetterCase LinkFunction lit MeasurementType ModelType Number OnePropSizeMethod PopParam PPSMethod "
        "QuantileMethod RE RepWeights Sample SingletonMethod TableType TableUnits when"
    ),
    "orvan.core.constants": (
        "ensure_new_col _INTERNAL_CONCAT_SUFFIX _INTERNAL_PREFIX ORVAN_DEFAULT_PRINT_WIDTH ORVAN_HIT "
        "ORVAN_NUMBER_OF_HITS ORVAN_PREFIX ORVAN_PRIV_PREFIX ORVAN_PROB ORVAN_PROB_SELECTION ORVAN_ROW_INDEX "
        "ORVAN_WEIGHT rep_col tmp_col"
    ),
    "orvan.core.containers": (
        "ChiSquare ChiSquare.df ChiSquare.p_value ChiSquare.value FDist FDist.df_den FDist.df_num FDist.p_value "
        "FDist.value TDist TDist.df TDist.p_value TDist.value"
    ),
    "orvan.core.describe": (
        "DescribeBase DescribeBase.drop_nulls DescribeBase.mtype DescribeBase.n DescribeBase.n_missing "
        "DescribeBase.name DescribeBase.weighted DescribeBoolean DescribeBoolean.drop_nulls DescribeBoolean.false "
        "DescribeBoolean.mtype DescribeBoolean.n DescribeBoolean.n_missing DescribeBoolean.name DescribeBoolean.true "
        "DescribeBoolean.weighted DescribeContinuous DescribeContinuous.drop_nulls DescribeContinuous.max "
        "DescribeContinuous.mean DescribeContinuous.min DescribeContinuous.mtype DescribeContinuous.n "
        "DescribeContinuous.n_missing DescribeContinuous.name DescribeContinuous.p25 DescribeContinuous.p50 "
        "DescribeContinuous.p75 DescribeContinuous.percentiles DescribeContinuous.std DescribeContinuous.sum "
        "DescribeContinuous.var DescribeContinuous.weighted DescribeDatetime DescribeDatetime.drop_nulls "
        "DescribeDatetime.max DescribeDatetime.min DescribeDatetime.mtype DescribeDatetime.n "
        "DescribeDatetime.n_missing DescribeDatetime.name DescribeDatetime.tz DescribeDatetime.weighted "
        "DescribeDiscrete DescribeDiscrete.drop_nulls DescribeDiscrete.levels DescribeDiscrete.max "
        "DescribeDiscrete.mean DescribeDiscrete.min DescribeDiscrete.mtype DescribeDiscrete.n "
        "DescribeDiscrete.n_missing DescribeDiscrete.name DescribeDiscrete.p25 DescribeDiscrete.p50 "
        "DescribeDiscrete.p75 DescribeDiscrete.std DescribeDiscrete.sum DescribeDiscrete.var "
        "DescribeDiscrete.weighted DescribeItem DescribeNominal DescribeNominal.drop_nulls DescribeNominal.levels "
        "DescribeNominal.mode DescribeNominal.mtype DescribeNominal.n DescribeNominal.n_levels "
        "DescribeNominal.n_missing DescribeNominal.name DescribeNominal.truncated DescribeNominal.weighted "
        "DescribeOrdinal DescribeOrdinal.drop_nulls DescribeOrdinal.levels DescribeOrdinal.mode DescribeOrdinal.mtype "
        "DescribeOrdinal.n DescribeOrdinal.n_levels DescribeOrdinal.n_missing DescribeOrdinal.name "
        "DescribeOrdinal.truncated DescribeOrdinal.weighted DescribeResult DescribeResult.PRINT_WIDTH "
        "DescribeResult.__repr__ DescribeResult.__rich_console__ DescribeResult.__str__ DescribeResult.drop_nulls "
        "DescribeResult.generated_at DescribeResult.items DescribeResult.notes DescribeResult.percentiles "
        "DescribeResult.top_k DescribeResult.weight_col DescribeResult.weighted DescribeString "
        "DescribeString.drop_nulls DescribeString.len_max DescribeString.len_mean DescribeString.len_min "
        "DescribeString.len_p50 DescribeString.mtype DescribeString.n DescribeString.n_missing "
        "DescribeString.n_unique DescribeString.name DescribeString.top DescribeString.truncated "
        "DescribeString.weighted _f _fmt_dt Freq Freq.count Freq.level Freq.prop INDENT _perc Quantile Quantile.p "
        "Quantile.value _resolve_width_for _s _ui_module"
    ),
    "orvan.core.describe_runtime": (
        "_build_freqs DEFAULT_PERCENTILES _desc_boolean _desc_continuous _desc_datetime _desc_discrete "
        "_desc_nominal_or_ordinal _desc_string _resolve_columns run_describe _series_missing_and_clean "
        "_series_nonnull _weight_series"
    ),
    "orvan.core.design": (
        "Design Design.PRINT_WIDTH Design.__rich_console__ Design._fmt_tuple_names Design._frozen Design._merge "
        "Design._pad_and_surround Design._repweights_summary Design.fill_missing Design.hit Design.method Design.mos "
        "Design.pop_size Design.prob Design.psu Design.rep_wgts Design.row_index Design.specified_fields Design.ssu "
        "Design.stratum Design.update Design.update_rep_weights Design.wgt Design.wr _FIELDS _is_MissingType _MISSING "
        "_MissingType _norm_spec _pick _pick_if_none RepWeights RepWeights.columns RepWeights.df RepWeights.fay_coef "
        "RepWeights.method RepWeights.n_reps RepWeights.prefix _ui_module"
    ),
    "orvan.core.enumerations": (
        "CaseStyle CaseStyle.CAMEL CaseStyle.KEBAB CaseStyle.PASCAL CaseStyle.SNAKE DistFamily DistFamily.BINOMIAL "
        "DistFamily.GAMMA DistFamily.GAUSSIAN DistFamily.INVERSE_GAUSSIAN DistFamily.POISSON EstMethod "
        "EstMethod.BOOTSTRAP EstMethod.BRR EstMethod.JACKKNIFE EstMethod.SDR EstMethod.TAYLOR FitMethod FitMethod.ML "
        "FitMethod.REML LetterCase LetterCase.LOWER LetterCase.ORIGINAL LetterCase.TITLE LetterCase.UPPER "
        "LinkFunction LinkFunction.IDENTITY LinkFunction.INVERSE LinkFunction.INVERSE_SQUARED LinkFunction.LOG "
        "LinkFunction.LOGIT MeanVarMode MeanVarMode.EQUAL_VAR MeanVarMode.UNEQUAL_VAR MeasurementType "
        "MeasurementType.BOOLEAN MeasurementType.CONTINUOUS MeasurementType.DATETIME MeasurementType.DISCRETE "
        "MeasurementType.NOMINAL MeasurementType.ORDINAL MeasurementType.STRING MissingKind MissingKind.DONT_KNOW "
        "MissingKind.NO_ANSWER MissingKind.REFUSED MissingKind.STRUCTURAL MissingKind.SYSTEM MissingMechanism "
        "MissingMechanism.MAR MissingMechanism.MCAR MissingMechanism.MNAR ModelType ModelType.GAMMA ModelType.LINEAR "
        "ModelType.LOGISTIC ModelType.POISSON OnePropSizeMethod OnePropSizeMethod.AGRESTI_COULL "
        "OnePropSizeMethod.CLOPPER_PEARSON OnePropSizeMethod.FLEISS OnePropSizeMethod.WALD OnePropSizeMethod.WILSON "
        "PopParam PopParam.MEAN PopParam.MEDIAN PopParam.PROP PopParam.RATIO PopParam.TOTAL PPSMethod "
        "PPSMethod.BREWER PPSMethod.MURPHY PPSMethod.RS PPSMethod.SYS PPSMethod.WR PropVarMode PropVarMode.ALT_PROPS "
        "PropVarMode.MAX_VAR PropVarMode.POOLED_PROP QuantileMethod QuantileMethod.HIGHER QuantileMethod.LINEAR "
        "QuantileMethod.LOWER QuantileMethod.MIDDLE QuantileMethod.NEAREST SelectMethod SelectMethod.GRS "
        "SelectMethod.PPS_BREWER SelectMethod.PPS_MURPHY SelectMethod.PPS_RS SelectMethod.PPS_SYS SelectMethod.PPS_WR "
        "SelectMethod.SRS_SYS SelectMethod.SRS_WOR SelectMethod.SRS_WR SingletonMethod SingletonMethod.CERTAINTY "
        "SingletonMethod.COMBINE SingletonMethod.ERROR SingletonMethod.SKIP TableType TableType.ONE_WAY "
        "TableType.TWO_WAY TableUnits TableUnits.COUNT TableUnits.PERCENT TableUnits.PROPORTION TTestType "
        "TTestType.ONE_SAMPLE TTestType.TWO_SAMPLE TwoPropsSizeMethod TwoPropsSizeMethod.FARRINGTON_MANNING "
        "TwoPropsSizeMethod.MIETTINEN_NURMINEN TwoPropsSizeMethod.NEWCOMBE TwoPropsSizeMethod.WALD"
    ),
    "orvan.core.expr": (
        "_box col _compile_to_polars Expr Expr.__abs__ Expr.__add__ Expr.__and__ Expr.__eq__ Expr.__ge__ Expr.__gt__ "
        "Expr.__invert__ Expr.__le__ Expr.__lt__ Expr.__mul__ Expr.__ne__ Expr.__neg__ Expr.__or__ Expr.__pow__ "
        "Expr.__radd__ Expr.__rmul__ Expr.__rpow__ Expr.__rsub__ Expr.__rtruediv__ Expr.__sub__ Expr.__truediv__ "
        "Expr._e Expr.alias Expr.between Expr.cast Expr.clip Expr.contains Expr.endswith Expr.exp Expr.fill_null "
        "Expr.is_in Expr.is_not_null Expr.is_null Expr.isin Expr.log Expr.round Expr.startswith lit log SAFE_FUNCS "
        "to_polars_expr when"
    ),
    "orvan.core.sample": (
        "FLOAT_DTYPES INTEGER_DTYPES log Sample Sample.PRINT_WIDTH Sample._PANEL_BORDER Sample._PANEL_TITLE "
        "Sample._PRINT_PANEL Sample.__hash__ Sample.__init__ Sample.__str__ Sample._calculate_fpc "
        "Sample._check_for_singletons Sample._check_labels_against_df Sample._check_rep_wgts_against_df "
        "Sample._clean_subset Sample._concatenate_cols Sample._create_concatenated_cols_from_lists Sample._data "
        "Sample._dedup_preserve_order Sample._design Sample._design_arrays_from_concat Sample._design_summary "
        "Sample._fmt_ident Sample._fmt_tuple_names Sample._fpc Sample._hidden_columns_for_ui "
        "Sample._init_labels_from_schema Sample._internal_design Sample._labels Sample._pad_and_surround "
        "Sample._print_width Sample._remove_invalid_weight Sample._replace_data Sample._schema Sample._schema_names "
        "Sample._singletons Sample._to_cols Sample._validate_design Sample._warnings Sample.categorical Sample.clone "
        "Sample.data Sample.deff_w Sample.describe Sample.design Sample.estimation Sample.fpc Sample.glm "
        "Sample.labels Sample.n_columns Sample.n_psus Sample.n_records Sample.n_strata Sample.psus Sample.rep_wgts "
        "Sample.sampling Sample.schema Sample.set_categories Sample.set_data Sample.set_default_print_width "
        "Sample.set_design Sample.set_na_as_level Sample.set_print_width Sample.set_type Sample.show_data "
        "Sample.show_records Sample.singleton Sample.ssus Sample.strata Sample.update_data Sample.update_design "
        "Sample.warn Sample.warnings Sample.weighting Sample.wrangling"
    ),
    "orvan.core.schema": (
        "_CAT_PREVIEW_MAX Categories _fmt_categories _fmt_mtype _infer_type_from_polars Measurement "
        "Measurement.categories Measurement.mtype Measurement.na_as_level Measurement.notes Measurement.unit Schema "
        "Schema.__repr__ Schema.__str__ Schema._repr_rich Schema._repr_text Schema._require Schema.align_to_dataframe "
        "Schema.get Schema.infer Schema.measurements Schema.set Schema.set_categories Schema.set_na_as_level "
        "Schema.set_notes Schema.set_type Schema.set_unit"
    ),
    "orvan.core.singleton": (
        "Singleton Singleton._apply_certainty Singleton._apply_combine Singleton._apply_skip Singleton._counts_before "
        "Singleton._detect_on_df Singleton._internal_cols Singleton._require_per_column_mapping Singleton._sample "
        "Singleton._to_cols Singleton.certainty Singleton.combine Singleton.detected Singleton.keys "
        "Singleton.raise_error Singleton.show Singleton.skip SingletonInfo SingletonInfo.n_observations "
        "SingletonInfo.psu_key SingletonInfo.stratum_key SingletonInfo.stratum_values SingletonResult "
        "SingletonResult.applied SingletonResult.detected SingletonResult.method SingletonResult.n_psus_after "
        "SingletonResult.n_psus_before SingletonResult.n_singletons_detected SingletonResult.n_strata_after "
        "SingletonResult.n_strata_before"
    ),
    "orvan.core.terms": (
        "Cat Cat.__repr__ Cat.name Cat.ref Cross Cross.__repr__ Cross.left Cross.right Feature RE RE.__repr__ RE.name "
        "Term"
    ),
    "orvan.core.types": (
        "Array Category ColumnsArg ControlsLike ControlsType DescendingArg DF DictStrArray DictStrArrayFloat "
        "DomainCatMap DomainScalarMap DT ExprCallable ExprLike FloatArray HasExpr HasExpr._e IntArray _is_MissingType "
        "log _MISSING _MissingType MutateValue Number OrderByArg RandomState SeriesLike WhereArg"
    ),
    "orvan.core.warnings": (
        "OrvanWarning OrvanWarning._as_error OrvanWarning.ansi OrvanWarning.code OrvanWarning.detail "
        "OrvanWarning.docs_url OrvanWarning.expected OrvanWarning.extra OrvanWarning.got OrvanWarning.hint "
        "OrvanWarning.html OrvanWarning.key OrvanWarning.level OrvanWarning.markdown OrvanWarning.param "
        "OrvanWarning.rows OrvanWarning.text OrvanWarning.title OrvanWarning.to_dict OrvanWarning.ts OrvanWarning.var "
        "OrvanWarning.where OrvanWarningsError OrvanWarningsError.ansi OrvanWarningsError.code "
        "OrvanWarningsError.detail OrvanWarningsError.docs_url OrvanWarningsError.expected OrvanWarningsError.extra "
        "OrvanWarningsError.from_warnings OrvanWarningsError.got OrvanWarningsError.hint OrvanWarningsError.html "
        "OrvanWarningsError.markdown OrvanWarningsError.param OrvanWarningsError.text OrvanWarningsError.title "
        "OrvanWarningsError.to_dict OrvanWarningsError.where Severity Severity.ERROR Severity.INFO Severity.WARNING "
        "WarnCode WarnCode.COLLAPSED_STRATA WarnCode.CONTROL_MISMATCH WarnCode.DESIGN_INCOMPLETE "
        "WarnCode.MISSING_LABELS WarnCode.NEGATIVE_WEIGHT WarnCode.POSTSTRATA_EMPTY WarnCode.SINGLETON_PSU "
        "WarnCode.STRATUM_WITH_ONE_PSU WarnCode.UNKNOWN_CATEGORY WarnCode.ZERO_WEIGHT WarningStore "
        "WarningStore.__iter__ WarningStore.__len__ WarningStore._dedupe WarningStore._items "
        "WarningStore._max_per_code WarningStore._per_code WarningStore._seen WarningStore.add WarningStore.clear "
        "WarningStore.counts WarningStore.escalate WarningStore.extend WarningStore.list WarningStore.raise_if_errors "
        "WarningStore.to_dicts WarningStore.to_json WarningStore.to_polars"
    ),
    "orvan.datasets": "__all__ load_dataset",
    "orvan.datasets.api": "",
    "orvan.datasets.base": "BASE_URL CACHE_DIR _desc_flags _download_parquet_cached load_dataset log _to_polars_expr",
    "orvan.engine": "",
    "orvan.engine.categorical": "",
    "orvan.engine.categorical.tabulation": (
        "_build_design_matrix_vectorized _INTERVAL_RE _intervalsort_key _norm_label _NUMERIC_RE _numsort_key "
        "_rao_scott_adjustments _rows_from_est _tabulate"
    ),
    "orvan.engine.categorical.ttesting": "_get_subpop_df _one_sample_one_group _one_sample_two_groups _ttest _ttest_by",
    "orvan.engine.estimation": "",
    "orvan.engine.estimation.design_effect": (
        "_deff_c _deff_s _deff_scalar _deff_t _deff_w _n_star _rho _srs_variance_wor _weighted_s2_vectorized"
    ),
    "orvan.engine.estimation.replication": (
        "_as_float1d _as_float2d _compute_variance_vectorized _ensure_same_length _estimate_replicates _get_variance "
        "_rep_coefs _rep_point_by_domain _rep_point_no_domain student"
    ),
    "orvan.engine.estimation.taylor": (
        "_block_diag _labelled_decision _estimate_taylor _estimate_taylor_no_domain _factorize "
        "_get_dummies_and_categories _get_point_by _get_point_no_domain _get_point_scalar _get_variance_by "
        "_get_variance_no_domain _labels1d _NUMERIC_RE _point_mean _point_ratio _point_total "
        "_rstyle_quantile_ci_from_p _score_variable _scores_for_variance _scores_mean _scores_ratio _scores_total "
        "_srs_variance_wor_normalized_weights student _sum_by_group_indices _taylor_variance "
        "_variance_stratum_between_optimized _variance_within_psu _weighted_median _weighted_quantile"
    ),
    "orvan.engine.io": (
        "__all__ build_metadata_from_labels CategoryScheme Label labels_from_orvanio_meta MissingKind _read_sas "
        "_read_spss _read_stata sio to_polars to_writer_table _write_sas _write_spss _write_stata"
    ),
    "orvan.engine.io.core": (
        "__all__ build_metadata_from_labels Label labels_from_orvanio_meta _py_scalar sio to_polars to_writer_table"
    ),
    "orvan.engine.io.sas": "_read_sas sio _write_sas",
    "orvan.engine.io.spss": "_read_spss sio _write_spss",
    "orvan.engine.io.stata": "_read_stata sio _write_stata",
    "orvan.engine.regression": "fit_glm_engine",
    "orvan.engine.regression.glm": (
        "_calculate_deviance_vectorized _compute_sandwich _deriv_link _fit_coefficients fit_glm_engine "
        "GLMEngineResult GLMEngineResult.aic GLMEngineResult.bic GLMEngineResult.cov_params GLMEngineResult.deviance "
        "GLMEngineResult.df_resid GLMEngineResult.iterations GLMEngineResult.n_obs GLMEngineResult.null_deviance "
        "GLMEngineResult.params GLMEngineResult.r_squared GLMEngineResult.r_squared_adj GLMEngineResult.scale "
        "_inverse_link log _solve_wls_numpy _variance_family"
    ),
    "orvan.engine.sampling": "",
    "orvan.engine.sampling.pps": (
        "_select_pps _select_pps_brewer _select_pps_murphy _select_pps_rs _select_pps_stratified _select_pps_sys "
        "_select_pps_unstratified _select_pps_wr"
    ),
    "orvan.engine.sampling.srs": "_select_srs _select_srs_stratified _select_srs_unstratified",
    "orvan.engine.size_and_power": "",
    "orvan.engine.size_and_power.power": (
        "calculate_power calculate_power_array calculate_power_map calculate_power_number _EPS normal "
        "power_for_one_mean power_for_one_proportion power_for_one_proportion_array power_for_one_proportion_map "
        "power_for_one_proportion_number power_for_two_proportions _power_from_lam_array _se_two_props_array "
        "_split_total_to_groups_array _zcrit _zcrit_from_type"
    ),
    "orvan.engine.size_and_power.size": (
        "_apply_deff _apply_deff_pair _apply_fpc_srswor _apply_fpc_srswor_pair _apply_nonresponse "
        "_apply_nonresponse_pair _as_f64 _as_float _as_like _choose_kappa _ensure_same_keys _EPS "
        "_fleiss_factor_scalar _fleiss_sample_size_prop _fleiss_sample_size_prop_map _fleiss_sample_size_prop_scalar "
        "_is_array _is_map _is_number norm _prob_clip _wald_n2_from_varfactor _wald_sample_size_mean "
        "_wald_sample_size_mean_map _wald_sample_size_mean_scalar _wald_sample_size_one_mean "
        "_wald_sample_size_one_mean_map _wald_sample_size_one_mean_scalar _wald_sample_size_prop "
        "_wald_sample_size_prop_map _wald_sample_size_prop_scalar _wald_sample_size_two_means "
        "_wald_sample_size_two_means_map _wald_sample_size_two_means_scalar _wald_sample_size_two_props "
        "_wald_sample_size_two_props_map _wald_sample_size_two_props_scalar _wald_two_group_sizes "
        "_wilson_sample_size_prop _wilson_sample_size_prop_map _wilson_sample_size_prop_scalar _zcrit "
        "_zcrit_from_type _zcrit_pair"
    ),
    "orvan.engine.weighting": "",
    "orvan.engine.weighting.adj_calibration": "_as_1d_float _calibrate _core_matrix _ensure_2d",
    "orvan.engine.weighting.adj_nonresponse": "_adjust_nr _response _safe_div_arr _sum_by_group",
    "orvan.engine.weighting.adj_normalization": "_normalize _normalize_controls_like",
    "orvan.engine.weighting.adj_poststratification": "_get_unique_keys_efficient _poststratify",
    "orvan.engine.weighting.adj_raking": (
        "_calculate_controls_from_factors _check_raking_bounds _check_raking_convergence MarginStruct "
        "MarginStruct.indices MarginStruct.n_groups MarginStruct.targets _prepare_margins _rake"
    ),
    "orvan.engine.weighting.replication": (
        "_boot_psus_replicates _boot_replicates _brr_nb_reps _brr_replicates _jkn_psus_replicates _jkn_replicates"
    ),
    "orvan.engine.wrangling": "",
    "orvan.engine.wrangling.cleaning": (
        "__all__ _apply_letter_case _as_iterable _bottom_and_top_code _bottom_code _cap_first_alpha _categorize "
        "_clean_names _design_with_renamed_columns _lower_rest_after_first_alpha _map_name_in_design "
        "_map_tuple_in_design _normalize_into _recode _rename _target_name _to_case _top_code _update_label_keys"
    ),
    "orvan.errors": (
        "__all__ CertaintyError DimensionError LabelError MethodError ModelError NotEnoughMemoryError OrvanError "
        "ProbError SinglePSUError"
    ),
    "orvan.errors.base_errors": (
        "OrvanError OrvanError._HEADER_STYLE OrvanError._PANEL_BORDER OrvanError._TITLE_STYLE "
        "OrvanError.__rich_console__ OrvanError.__str__ OrvanError._escape OrvanError._short OrvanError.ansi "
        "OrvanError.code OrvanError.detail OrvanError.docs_url OrvanError.expected OrvanError.extra OrvanError.got "
        "OrvanError.hint OrvanError.html OrvanError.http_status OrvanError.markdown OrvanError.param "
        "OrvanError.summary OrvanError.text OrvanError.title OrvanError.to_dict OrvanError.where"
    ),
    "orvan.errors.dimension_errors": (
        "DimensionError DimensionError.__post_init__ DimensionError.code DimensionError.detail "
        "DimensionError.docs_url DimensionError.domain_keys_mismatch DimensionError.empty_estimates "
        "DimensionError.expected DimensionError.extra DimensionError.got DimensionError.group_levels_mismatch "
        "DimensionError.hint DimensionError.http_status DimensionError.invalid_n DimensionError.missing_columns "
        "DimensionError.param DimensionError.sample_too_large DimensionError.title DimensionError.where"
    ),
    "orvan.errors.io_errors": (
        "IoError IoError.__post_init__ IoError.code IoError.detail IoError.engine_contract_violation IoError.extra "
        "IoError.got IoError.hint IoError.not_a_file IoError.not_found IoError.parse_failed IoError.permission_denied "
        "IoError.read_failed IoError.title IoError.unsupported_ext IoError.where IoError.write_failed map_os_error"
    ),
    "orvan.errors.label_errors": (
        "LabelError LabelError.__post_init__ LabelError.ambiguous_pick LabelError.code LabelError.detail "
        "LabelError.docs_url LabelError.expected LabelError.extra LabelError.got LabelError.hint "
        "LabelError.http_status LabelError.inconsistent_missing_kinds LabelError.invalid_locale "
        "LabelError.invalid_missing_codes LabelError.invalid_scheme_id LabelError.nan_key_forbidden LabelError.param "
        "LabelError.scheme_exists LabelError.serialization_error LabelError.title LabelError.unknown_scheme "
        "LabelError.where"
    ),
    "orvan.errors.memory_errors": "ModelMemoryError NotEnoughMemoryError",
    "orvan.errors.method_errors": (
        "MethodError MethodError._HEADER_STYLE MethodError._PANEL_BORDER MethodError._TITLE_STYLE "
        "MethodError.__post_init__ MethodError.code MethodError.detail MethodError.docs_url MethodError.expected "
        "MethodError.extra MethodError.got MethodError.hint MethodError.http_status MethodError.invalid_choice "
        "MethodError.invalid_mapping_keys MethodError.invalid_range MethodError.invalid_type MethodError.mutate_cycle "
        "MethodError.not_applicable MethodError.param MethodError.title MethodError.where"
    ),
    "orvan.errors.model_errors": (
        "ModelError ModelError._HEADER_STYLE ModelError._PANEL_BORDER ModelError._TITLE_STYLE "
        "ModelError.__post_init__ ModelError.code ModelError.convergence_failed ModelError.detail ModelError.docs_url "
        "ModelError.domain_violation ModelError.expected ModelError.extra ModelError.got ModelError.hint "
        "ModelError.http_status ModelError.insufficient_dof ModelError.not_fitted ModelError.param "
        "ModelError.perfect_separation ModelError.singular_matrix ModelError.title ModelError.where"
    ),
    "orvan.errors.other_errors": (
        "CertaintyError CertaintyError.code DimensionError DimensionError.code DimensionError.detail "
        "DimensionError.docs_url DimensionError.expected DimensionError.extra DimensionError.got DimensionError.hint "
        "DimensionError.http_status DimensionError.param DimensionError.title DimensionError.where MethodError "
        "MethodError._HEADER_STYLE MethodError._PANEL_BORDER MethodError._TITLE_STYLE MethodError.code "
        "MethodError.detail MethodError.docs_url MethodError.expected MethodError.extra MethodError.got "
        "MethodError.hint MethodError.http_status MethodError.param MethodError.title MethodError.where ProbError "
        "ProbError.code SinglePSUError SinglePSUError.code SinglePSUError.detail SinglePSUError.title "
        "SinglePSUError.where"
    ),
    "orvan.errors.schema_errors": "",
    "orvan.errors.singleton_errors": (
        "SingletonError SingletonError.code SingletonError.detail SingletonError.docs_url SingletonError.expected "
        "SingletonError.extra SingletonError.from_singletons SingletonError.got SingletonError.hint "
        "SingletonError.http_status SingletonError.param SingletonError.title SingletonError.where _SingletonInfoLike "
        "_SingletonInfoLike.n_observations _SingletonInfoLike.psu_key _SingletonInfoLike.stratum_key "
        "_SingletonInfoLike.stratum_values _SingletonSeq"
    ),
    "orvan.estimation": "__all__ Estimate Estimation ParamEst",
    "orvan.estimation.base": (
        "Estimation Estimation._build_estimate_result Estimation._build_estimate_result_light "
        "Estimation._design_cache Estimation._ensure_float64 Estimation._get_factorized_design "
        "Estimation._get_polars_design_info Estimation._get_rep_method_str Estimation._get_rep_weight_cols "
        "Estimation._polars_cache Estimation._polars_result_to_param_est Estimation._prepare_data_and_design "
        "Estimation._prepare_polars_data Estimation._replicate_estimate Estimation._replicate_mean_polars "
        "Estimation._replicate_prop_polars Estimation._replicate_ratio_polars Estimation._replicate_total_polars "
        "Estimation._resolve_method Estimation._taylor_mean Estimation._taylor_mean_polars "
        "Estimation._taylor_prop_polars Estimation._taylor_ratio Estimation._taylor_ratio_polars "
        "Estimation._taylor_total Estimation._taylor_total_polars Estimation.mean Estimation.median Estimation.prop "
        "Estimation.ratio Estimation.total log ps"
    ),
    "orvan.estimation.estimate": (
        "_DECIMAL_KEYS Estimate Estimate.DECIMALS Estimate.PRINT_WIDTH Estimate.__repr__ Estimate.__rich_console__ "
        "Estimate.__str__ Estimate._decimals "
        "Estimate._format_val Estimate._get_precision Estimate._layout Estimate._print_width Estimate.alpha "
        "Estimate.as_factor Estimate.covariance Estimate.decimals Estimate.degrees_freedom Estimate.domains "
        "Estimate.estimates Estimate.layout Estimate.method Estimate.n_psus Estimate.n_strata Estimate.param "
        "Estimate.print_width Estimate.q_method Estimate.set_default_print_width Estimate.set_print_width "
        "Estimate.singletons Estimate.strata Estimate.to_dicts Estimate.to_polars Estimate.to_polars_printable "
        "ParamEst ParamEst.by ParamEst.by_level ParamEst.cv ParamEst.deff ParamEst.est ParamEst.lci ParamEst.se "
        "ParamEst.to_dict ParamEst.uci ParamEst.x ParamEst.x_level ParamEst.y ParamEst.y_level"
    ),
    "orvan.evaluation": "__all__ compare",
    "orvan.evaluation.compare": (
        "compare compare_arrays compare_models compare_predictions ModelComparison ModelComparison.__init__ "
        "ModelComparison.__repr__ ModelComparison.__rich_console__ ModelComparison.__str__ RTable"
    ),
    "orvan.extensions": "register_sample_accessor _sample_accessors",
    "orvan.io": (
        "__all__ create_from_csv create_from_dta create_from_parquet create_from_sas create_from_sav create_from_spss "
        "create_from_stata read_csv read_dta read_parquet read_sas read_sav read_spss read_stata scan_csv "
        "scan_parquet write_csv write_dta write_parquet write_sas write_sav write_spss write_stata"
    ),
    "orvan.io.base": (
        "_attach_labels _collect_labels create_from_csv create_from_dta create_from_parquet create_from_sas "
        "create_from_sav create_from_spss create_from_stata _create_sample_generic _EXPECTED_EXTS log _preflight_read "
        "read_csv read_dta read_parquet read_sas read_sas_with_labels read_sav read_spss read_spss_with_labels "
        "read_stata read_stata_with_labels scan_csv scan_parquet _summarize_df _wrap_io_op write_csv write_dta "
        "write_parquet write_sas write_sav write_spss write_stata"
    ),
    "orvan.questionnaire": "__all__ Label LabellingCatalog MissingSpec Question Questionnaire QuestionType",
    "orvan.questionnaire.base": (
        "__all__ Choices Choices.allow_other Choices.concept Choices.locale Choices.mapping Choices.randomize "
        "Choices.resolve_mapping Choices.title EnableWhen EnableWhen.op EnableWhen.question_id EnableWhen.value Op "
        "Op.EQ Op.GE Op.GT Op.IN Op.IS_MISSING Op.LE Op.LT Op.NE Op.NOT_IN Op.NOT_MISSING Question "
        "Question.allow_missing_kinds Question.choices Question.enable_when_all Question.is_enabled "
        "Question.max_length Question.max_value Question.min_length Question.min_value Question.name Question.qtype "
        "Question.required Question.resolved_choices Question.text Question.validate Questionnaire Questionnaire.add "
        "Questionnaire.add_question Questionnaire.add_questions Questionnaire.apply_skip_logic "
        "Questionnaire.choice_map Questionnaire.find Questionnaire.locale Questionnaire.questions Questionnaire.title "
        "Questionnaire.to_codebook Questionnaire.to_row Questionnaire.validate Questionnaire.validate_answer "
        "Questionnaire.version QuestionType QuestionType.BOOLEAN QuestionType.DATE QuestionType.MULTI "
        "QuestionType.NUMERIC QuestionType.SINGLE QuestionType.TEXT"
    ),
    "orvan.questionnaire.labels": (
        "CategoryScheme CategoryScheme.clone CategoryScheme.concept CategoryScheme.id CategoryScheme.locale "
        "CategoryScheme.mapping CategoryScheme.missing CategoryScheme.missing_kinds CategoryScheme.ordered "
        "CategoryScheme.title display_text is_missing_value _is_nan Label Label.categories Label.clone Label.label "
        "LabellingCatalog LabellingCatalog._scheme_from_jsonable LabellingCatalog._scheme_to_jsonable "
        "LabellingCatalog.add_scheme LabellingCatalog.add_schemes LabellingCatalog.from_bytes LabellingCatalog.get "
        "LabellingCatalog.list LabellingCatalog.load LabellingCatalog.locale LabellingCatalog.pick "
        "LabellingCatalog.register LabellingCatalog.register_many LabellingCatalog.remove LabellingCatalog.save "
        "LabellingCatalog.search LabellingCatalog.set_locale LabellingCatalog.to_bytes LabellingCatalog.to_label "
        "LabellingCatalog.to_label_by_concept make_scheme _match_score missing_codes_by_kind _norm_concept "
        "_norm_locale normalize_scheme_missing polars_mask polars_to_analysis polars_to_display _primary "
        "recode_for_analysis SchemeCatalogView SchemeCatalogView.get SchemeCatalogView.list SchemeCatalogView.locale "
        "SchemeCatalogView.pick SchemeCatalogView.search SchemeCatalogView.set_locale SchemeCatalogView.to_label "
        "SchemeCatalogView.to_label_by_concept validate_scheme_missing"
    ),
    "orvan.questionnaire.missing": (
        "MissingSpec MissingSpec._data MissingSpec._has_nan_code MissingSpec.dont_know "
        "MissingSpec.get_all_missing_codes MissingSpec.is_missing_code MissingSpec.missing_by_design "
        "MissingSpec.not_applicable MissingSpec.prefer_not_to_answer MissingSpec.refusal MissingSpec.skipped "
        "MissingSpec.system_missing"
    ),
    "orvan.regression": "__all__ GLM GLMFit GLMPred",
    "orvan.regression.glm": (
        "_calculate_deviance _fmt_p _fmt_smart GLM GLM.PRINT_WIDTH GLM.__init__ GLM.__repr__ GLM.__rich_console__ "
        "GLM.__slots__ GLM.__str__ GLM._ensure_fitted "
        "GLM._print_width GLM._sample GLM.coefs GLM.compare GLM.fit GLM.fitted GLM.predict "
        "GLM.set_default_print_width GLM.set_print_width GLM.stats GLM.to_dict GLM.to_polars GLMCoef GLMCoef.est "
        "GLMCoef.lci GLMCoef.se GLMCoef.term GLMCoef.to_dict GLMCoef.uci GLMCoef.wald GLMCoef.wald_adj GLMFit "
        "GLMFit.__rich_console__ GLMFit.__str__ GLMFit.coefs GLMFit.family GLMFit.link GLMFit.stats GLMFit.to_dict "
        "GLMFit.to_polars GLMFit.y GLMStats GLMStats.aic GLMStats.bic GLMStats.deviance GLMStats.iterations "
        "GLMStats.n GLMStats.r_squared GLMStats.r_squared_adj GLMStats.scale GLMStats.to_dict GLMStats.wald "
        "GLMStats.wald_adj _inverse_link log _resolve_width_for _ui_module"
    ),
    "orvan.regression.glm_pred": "GLMPred",
    "orvan.selection": "Selection",
    "orvan.selection.base": (
        "Selection Selection.__init__ Selection._build_group_keys Selection._ensure_row_index "
        "Selection._normalize_n_for_groups Selection._pps Selection._unique_as_str Selection.pps_brewer "
        "Selection.pps_murphy Selection.pps_rs Selection.pps_sys Selection.pps_wr Selection.srs"
    ),
    "orvan.size": "__all__ SampSize SampSizeConfigs Target TargetMean TargetProp TargetTwoMeans TargetTwoProps",
    "orvan.size.base": (
        "_CHUNK_RE log _panel_settings_for _resolve_width_for SampSize SampSize.PRINT_WIDTH SampSize._PANEL_BORDER "
        "SampSize._PANEL_TITLE SampSize._PRINT_PANEL SampSize.__init__ SampSize.__repr__ SampSize.__rich_console__ "
        "SampSize.__str__ SampSize._configs SampSize._fmt_num SampSize._format_table_ascii SampSize._is_size_obj "
        "SampSize._iter_sizes SampSize._nat_key SampSize._pad_and_surround SampSize._param SampSize._size "
        "SampSize._target SampSize.compare_means SampSize.compare_props SampSize.configs SampSize.estimate_mean "
        "SampSize.estimate_prop SampSize.param SampSize.size SampSize.target SampSize.to_polars "
        "SampSize.to_rich_table SampSizeConfigs SampSizeConfigs.alloc_unit SampSizeConfigs.deff "
        "SampSizeConfigs.pop_size SampSizeConfigs.resp_rate SampSizeConfigs.stratified Size Size.n Size.n0 "
        "Size.n1_fpc Size.n2_deff Size.stratum Target TargetMean TargetMean.alpha TargetMean.moe TargetMean.sigma "
        "TargetProp TargetProp.alpha TargetProp.moe TargetProp.p TargetTwoMeans TargetTwoMeans.alloc_ratio "
        "TargetTwoMeans.alpha TargetTwoMeans.mu1 TargetTwoMeans.mu2 TargetTwoMeans.power TargetTwoProps "
        "TargetTwoProps.alloc_ratio TargetTwoProps.alpha TargetTwoProps.p1 TargetTwoProps.p2 TargetTwoProps.power "
        "_ui_module"
    ),
    "orvan.ui": "_console make_panel make_table pad render_rich_to_str resolve_width styles THEME",
    "orvan.ui.printing": (
        "_console _feature_kind_from_key make_panel make_table pad panel_enabled render_rich_to_str resolve_width "
        "styles"
    ),
    "orvan.ui.theme": (
        "Components Components.error_border Components.error_header_style Components.error_title_style "
        "Components.estimate_border Components.header_style Components.panel_border Components.sample_border "
        "Components.size_border Components.title_style Components.ttest_border log PALETTE set_theme THEME Theme "
        "Theme.components"
    ),
    "orvan.utils": "__all__ enable_debug enable_logging RandomState seed_from_random_state temporary_log_level",
    "orvan.utils.checks": (
        "as_1d as_float64_1d assert_no_missing check_random_state check_same_length check_weights_finite_positive "
        "drop_missing NotEnoughMemoryError to_stringnumber validate_xyw"
    ),
    "orvan.utils.formats": "_fmt_fixed _fmt_num _QUANTIZERS",
    "orvan.utils.hadamard": "hadamard _hadamard12 _hadamard20 _hadamard24 _hadamard28",
    "orvan.utils.helpers": (
        "_colspec_to_list _get_keys_from_maps _normalize_columns_arg _normalize_name_seq _scale_weights_for_units "
        "_to_map"
    ),
    "orvan.utils.logconfig": "enable_debug enable_logging install_pretty_logging temporary_log_level",
    "orvan.utils.pretty": "_env_flag log print_error _should_use_rich should_use_rich _tty want_rich_default",
    "orvan.utils.random_state": (
        "__all__ _hash_to_words log RandomState resolve_random_state resolve_seed_sequence seed_from_random_state "
        "spawn_child_rngs"
    ),
    "orvan.utils.trace": "_kv log log_step",
    "orvan.utils.wrangling": "_get_single_psu_strata _remove_nans",
    "orvan.weighting": "Weighting",
    "orvan.weighting.core": (
        "_canonical_psu_table _expand_term _extract_cols_from_term _match_term_targets _name_rep_cols "
        "_normalize_by_term _num_sort_key_label _num_sort_key_token _unique_name Weighting Weighting._sample "
        "Weighting.adjust_nr Weighting.build_aux_matrix Weighting.calibrate Weighting.calibrate_matrix "
        "Weighting.control_aux_template Weighting.controls_margins_template Weighting.create_brr_wgts "
        "Weighting.create_bs_wgts Weighting.create_jk_wgts Weighting.normalize Weighting.poststratify Weighting.rake"
    ),
    "orvan.wrangling": "__all__ Wrangling",
    "orvan.wrangling.base": (
        "_as_output_obj _check_nan_keys ExprLike FLOAT_DTYPES INTEGER_DTYPES log Wrangling "
        "Wrangling._auto_clean_design Wrangling._compile_where_to_pl_expr Wrangling._required_columns "
        "Wrangling.apply_labels Wrangling.bottom_and_top_code Wrangling.bottom_code Wrangling.categorize "
        "Wrangling.clean_names Wrangling.filter_records Wrangling.keep_columns Wrangling.mutate Wrangling.recode "
        "Wrangling.remove_columns Wrangling.rename_columns Wrangling.top_code"
    ),
    "orvan_io": "read_sas read_spss read_stata write_sas write_spss write_stata",
    "polars_orvan": (
        "replicate_mean replicate_prop replicate_ratio replicate_total taylor_mean taylor_prop taylor_ratio "
        "taylor_total"
    ),
}


def _has_attr(cls: type, attr: str) -> bool:
    if attr.startswith("__") and attr.endswith("__"):
        # a special method counts when the class (or a base of the package or
        # a library) defines it: every class inherits object's own
        return any(attr in vars(klass) for klass in cls.__mro__ if klass is not object)
    if hasattr(cls, attr):
        return True
    fields: set[str] = set(getattr(cls, "__struct_fields__", ()) or ())
    if dataclasses.is_dataclass(cls):
        fields |= {f.name for f in dataclasses.fields(cls)}
    for klass in cls.__mro__:
        fields |= set(vars(klass).get("__annotations__", {}))
    return attr in fields


def _module_gone(name: str) -> bool:
    """Whether the module, or a package above it, cannot be found or has lost its file
    (an editable install still maps a file removed from the source tree)."""
    parts = name.split(".")
    for i in range(1, len(parts) + 1):
        spec = importlib.util.find_spec(".".join(parts[:i]))
        if spec is None or (spec.has_location and spec.origin and not Path(spec.origin).exists()):
            return True
    return False


def _missing(names: dict[str, str]) -> list[str]:
    missing = []
    for module_name, listed in names.items():
        if _module_gone(module_name):
            missing.append(f"{module_name} (module)")
            continue
        module = importlib.import_module(module_name)
        for name in listed.split():
            owner_name, _, attr = name.partition(".")
            owner = getattr(module, owner_name, None)
            if (owner is None and owner_name not in vars(module)) or (
                attr and not (isinstance(owner, type) and _has_attr(owner, attr))
            ):
                missing.append(f"{module_name}.{name}")
    return missing


def test_every_documented_name_is_importable():
    missing = _missing(_NAMES)
    assert not missing, f"{len(missing)} documented names are gone: " + ", ".join(missing)


def test_the_check_names_what_is_gone():
    gone = {"orvan.core.constants": "ORVAN_ROW_INDEX no_such_constant", "orvan.no_such_module": "x"}
    gone["orvan.core.design"] = "Design.update Design.no_such_method RepWeights.n_reps"
    # modules listed on their own, below an existing and below a missing package
    gone |= {"orvan.errors.no_such_module": "", "orvan.no_such_package.module": "", "orvan.errors.base_errors": ""}
    # a special method that only object defines
    gone["orvan.evaluation.compare"] = "RTable ModelComparison.__repr__ ModelComparison.__format__"
    missing = _missing(gone)
    assert missing[0] == "orvan.core.constants.no_such_constant"
    assert missing[1] == "orvan.no_such_module (module)"
    assert missing[2:] == [
        "orvan.core.design.Design.no_such_method",
        "orvan.errors.no_such_module (module)",
        "orvan.no_such_package.module (module)",
        "orvan.evaluation.compare.ModelComparison.__format__",
    ]


@pytest.mark.parametrize(
    ("module_name", "name", "source", "source_name"),
    [
        ("orvan.engine.estimation.taylor", "student", "scipy.stats", "t"),
        ("orvan.engine.estimation.replication", "student", "scipy.stats", "t"),
        ("orvan.evaluation.compare", "RTable", "rich.table", "Table"),
    ],
)
def test_names_taken_under_another_name_are_what_they_name(module_name, name, source, source_name):
    held = getattr(importlib.import_module(module_name), name)
    assert held is getattr(importlib.import_module(source), source_name)


# --------------------------------------------------------------------------- documented calls

# Functions that gained parameters: their documented parameters, positional and
# keyword-only; whatever they take beyond these is keyword-only with a default.
_SIGNATURES = [
    (
        "orvan.engine.categorical.ttesting",
        "_one_sample_one_group",
        "y y_name mean_h0 wgt stratum psu ssu fpc alpha",
        "",
    ),
    (
        "orvan.engine.categorical.ttesting",
        "_one_sample_two_groups",
        "y y_name mean_h0 group group_name wgt stratum psu ssu fpc alpha",
        "",
    ),
    (
        "orvan.engine.categorical.ttesting",
        "_ttest",
        "y y_name mean_h0 group group_name wgt stratum psu ssu fpc alpha",
        "",
    ),
    (
        "orvan.engine.categorical.ttesting",
        "_ttest_by",
        "y y_name mean_h0 group group_name wgt stratum psu ssu by by_name fpc alpha",
        "",
    ),
    ("orvan.engine.regression.glm", "_compute_sandwich", "X y mu w_samp w_irls strata psu fpc", ""),
    ("orvan.engine.categorical.tabulation", "_tabulate", "", "vars wgt stratum psu ssu fpc alpha"),
    (
        "orvan.engine.categorical.tabulation",
        "_rao_scott_adjustments",
        "cell_rows tbl_est_cov_prop vars_str varnames n_obs stratum psu",
        "",
    ),
    (
        "orvan.estimation.base",
        "Estimation._build_estimate_result_light",
        "self est_list est_cov param alpha by_cols as_factor method",
        "",
    ),
    ("orvan.estimation.base", "Estimation._prepare_polars_data", "self y x by drop_nulls cast_y_float", ""),
    ("orvan.datasets.base", "_download_parquet_cached", "url slug force", ""),
]


@pytest.mark.parametrize(("module", "name", "positional", "keyword"), _SIGNATURES, ids=[s[1] for s in _SIGNATURES])
def test_added_parameters_are_keyword_only_with_defaults(module, name, positional, keyword):
    obj = importlib.import_module(module)
    for part in name.split("."):
        obj = getattr(obj, part)
    params = list(inspect.signature(obj).parameters.values())
    plain = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
    assert [p.name for p in params if p.kind in plain] == positional.split()
    added = [p for p in params if p.kind == inspect.Parameter.KEYWORD_ONLY and p.name not in keyword.split()]
    assert [p.name for p in added if p.default is inspect.Parameter.empty] == []
    assert {p.name for p in params if p.kind == inspect.Parameter.KEYWORD_ONLY} >= set(keyword.split())


@pytest.fixture
def design_arrays():
    rng = np.random.default_rng(7)
    n = 24
    stratum = np.repeat([1, 2, 3], 8)
    psu = np.repeat(np.arange(12), 2)
    wgt = rng.uniform(1.0, 3.0, n)
    y = rng.normal(10.0, 2.0, n)
    group = np.tile(["a", "b"], 12)
    return y, wgt, stratum, psu, group


def test_ttest_engine_takes_the_documented_positional_calls(design_arrays):
    from orvan.engine.categorical import ttesting as T

    y, wgt, stratum, psu, group = design_arrays
    one = T._one_sample_one_group(y, "y", 10.0, wgt, stratum, psu, None, 1, 0.05)
    two = T._one_sample_two_groups(y, "y", 0.0, group, "g", wgt, stratum, psu, None, 1, 0.05)
    assert T._ttest(y, "y", 10.0, None, None, wgt, stratum, psu, None, 1, 0.05).stats == one.stats
    assert T._ttest(y, "y", 0.0, group, "g", wgt, stratum, psu, None, 1, 0.05).stats == two.stats
    (whole,) = T._ttest_by(y, "y", 10.0, None, None, wgt, stratum, psu, None, None, None, 1, 0.05)
    assert whole.stats == one.stats
    by_group = T._ttest_by(y, "y", 10.0, None, None, wgt, stratum, psu, None, group, "g", 1, 0.05)
    assert len(by_group) == 2
    # the design degrees of freedom: 12 PSUs in 3 strata
    assert one.stats.df == two.stats.equal_var.df == by_group[0].stats.df == 9


def test_sandwich_takes_the_documented_positional_call(design_arrays):
    from orvan.engine.regression.glm import _compute_sandwich

    y, wgt, stratum, psu, _ = design_arrays
    X = np.column_stack([np.ones_like(y), np.arange(y.size, dtype=float)])
    mu = np.full_like(y, y.mean())
    cov = _compute_sandwich(X, y, mu, wgt, wgt, stratum, psu, 1.0)
    assert cov.shape == (2, 2)
    np.testing.assert_allclose(
        _compute_sandwich(X, y, mu, wgt, wgt, stratum, psu, 1.0, score_factor=np.ones_like(y)), cov
    )


def test_table_engine_takes_the_documented_calls():
    from orvan.categorical.table import CellEst
    from orvan.engine.categorical import tabulation as T

    frame = pl.DataFrame({"r": ["a", "a", "b", "b", "a", "b"], "c": ["x", "y", "x", "y", "y", "x"]})
    cells, stats = T._tabulate(vars=frame, wgt=np.ones(6), stratum=None, psu=np.arange(6), ssu=None, fpc=1, alpha=0.05)
    assert len(cells) == 4 and stats is not None
    rows = [
        CellEst(rowvar=r, colvar=c, est=p, se=0.0, cv=0.0, lci=0.0, uci=0.0)
        for (r, c), p in zip([("a", "x"), ("a", "y"), ("b", "x"), ("b", "y")], [0.3, 0.2, 0.1, 0.4])
    ]
    st = T._rao_scott_adjustments(rows, np.eye(4) * 1e-3, frame, ["r", "c"], 6, None, np.arange(6))
    assert st.pearson_unadj.df == 1


def test_light_estimate_builder_takes_the_documented_positional_call():
    from orvan import Design, EstMethod, ParamEst, PopParam, Sample

    frame = pl.DataFrame({"st": [1, 1, 2, 2, 2], "p": [1, 2, 3, 4, 5], "y": [1.0, 2, 3, 4, 5]})
    estimation = Sample(frame, Design(stratum="st", psu="p")).estimation
    rows = [ParamEst(y="y", est=3.0, se=0.5, cv=0.5 / 3, lci=2.0, uci=4.0)]
    est = estimation._build_estimate_result_light(
        rows, np.array([[0.25]]), PopParam.MEAN, 0.05, [], False, EstMethod.TAYLOR
    )
    assert est.estimates == rows and est.method == EstMethod.TAYLOR
    assert est.degrees_freedom == 3  # from the design: 5 PSUs in 2 strata


def test_dataset_download_takes_the_documented_positional_call(monkeypatch, tmp_path: Path):
    from orvan.datasets import base

    monkeypatch.setattr(base, "CACHE_DIR", tmp_path)
    target = base._cache_path(tmp_path, "demo")
    pl.DataFrame({"a": [1]}).write_parquet(target)
    # a cached copy is used as it stands: nothing is fetched from the address
    assert base._download_parquet_cached("http://127.0.0.1:9/unused", "demo", False) == str(target)
