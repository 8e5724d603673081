/* Type ids of the built-in libraries "algebra" (modules compute,
   nn_layers_names, nn, kmeans, ml and powerflow; climate declares no type)
   and "patterns" (module pattern_detectors; chocolate declares no type),
   published by their binders when a program that declares the library is
   linked (0 until then, and 0 for a type the program lacks). Natives and
   native libraries compare an object's type id with them. Each list is in
   declaration order, the order in which the module's binder publishes the
   ids. */
#ifndef QV_ALGEBRA_TYPES_H
#define QV_ALGEBRA_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* compute: the model's plain types, then its two native types. */
#define QV_COMPUTE_PLAIN_TYPES(X) \
  X(ComputeOptimizer) X(ComputeOptimizerAdam) X(ComputeOptimizerAdaDelta) \
  X(ComputeOptimizerAdaGrad) X(ComputeOptimizerAdaMax) X(ComputeOptimizerNadam) \
  X(ComputeOptimizerFtrl) X(ComputeOptimizerRmsProp) X(ComputeOptimizerSgd) \
  X(ComputeOptimizerMomentum) X(ComputeOptimizerNesterov) X(ComputeModel) X(ComputeLayer) \
  X(ComputeRegularizer) X(ComputeActivation) X(ComputeActivationRelu) X(ComputeActivationLeakyRelu) \
  X(ComputeActivationSigmoid) X(ComputeActivationSoftmax) X(ComputeActivationSoftplus) \
  X(ComputeActivationSoftSign) X(ComputeActivationTanh) X(ComputeActivationSelu) \
  X(ComputeActivationElu) X(ComputeActivationCelu) X(ComputeActivationHardSigmoid) \
  X(ComputeActivationExp) X(ComputeLayerMinMaxScaler) X(ComputeLayerStandardScaler) \
  X(ComputeLayerPCAScaler) X(ComputeLayerFilter) X(ComputeLayerClassification) \
  X(ComputeLayerLinear) X(ComputeLayerDense) X(ComputeLayerLSTM) X(ComputeLayerActivation) \
  X(ComputeReduction) X(ComputeRegressionLoss) X(ComputeClassificationLoss) \
  X(ComputeLayerConfusion) X(ComputeLayerLoss) X(ComputeLayerLossRegression) \
  X(ComputeLayerLossClassification) X(ComputeInitializer) X(ComputeInitializerNone) \
  X(ComputeInitializerConstant) X(ComputeInitializerSigmoidUniform) X(ComputeInitializerNormal) \
  X(ComputeInitializerUniform) X(ComputeInitializerLeCunUniform) X(ComputeInitializerXavier) \
  X(ComputeInitializerXavierUniform) X(ComputeInitializerRelu) X(ComputeInitializerReluUniform) \
  X(ComputeInitializerIdentity) X(ComputeInitializerNormalIn) X(ComputeInitializerNormalOut) \
  X(ComputeInitializerNormalAvg) X(ComputeInitializerUniformIn) X(ComputeInitializerUniformOut) \
  X(ComputeInitializerUniformAvg) X(ComputeInitializerPytorch) X(ComputeInitializerGlorotUniform) \
  X(ComputeInitializerLSTM) X(ComputeOperation) X(ComputeOperation2In1Out) \
  X(ComputeOperation1In1Out) X(ComputeOperationArg) X(ComputeOperationAbs) X(ComputeOperationAcos) \
  X(ComputeOperationAcosh) X(ComputeOperationAsin) X(ComputeOperationAsinh) X(ComputeOperationAtan) \
  X(ComputeOperationAtanh) X(ComputeOperationCos) X(ComputeOperationCosh) X(ComputeOperationExp) \
  X(ComputeOperationLog) X(ComputeOperationNeg) X(ComputeOperationSign) X(ComputeOperationSin) \
  X(ComputeOperationSinh) X(ComputeOperationSqrt) X(ComputeOperationTan) \
  X(ComputeOperationLeCunTanh) X(ComputeOperationRelu) X(ComputeOperationLeakyRelu) \
  X(ComputeOperationSigmoid) X(ComputeOperationSoftmax) X(ComputeOperationSoftplus) \
  X(ComputeOperationSoftSign) X(ComputeOperationTanh) X(ComputeOperationSelu) \
  X(ComputeOperationElu) X(ComputeOperationCelu) X(ComputeOperationClip) \
  X(ComputeOperationHardSigmoid) X(ComputeOperationLogSoftmax) X(ComputeOperationScale) \
  X(ComputeOperationRaiseToPower) X(ComputeOperationAdd) X(ComputeOperationDiv) \
  X(ComputeOperationMul) X(ComputeOperationPow) X(ComputeOperationSub) X(ComputeOperationAddBias) \
  X(ComputeOperationMatMul) X(ComputeOperationEuclidean) X(ComputeOperationArgMin) \
  X(ComputeOperationArgMax) X(ComputeOperationSumIf) X(ComputeOperationSum) X(ComputeOperationFill) \
  X(ComputeOperationFilter) X(ComputeOperationAvg) X(ComputeLayerCustom) X(ComputeBinding) \
  X(ComputeLayerCall) X(ComputeLayerSeq) X(ComputeVariable) X(ComputeVar) X(ComputeVarInOut) \
  X(ComputeVarConst) X(ComputeVarProxy) X(ComputeVarOptimize) X(ComputeCounter)
/* Puts the two native types after the 127 plain ones, so counting from 0 ComputeEngine sits at 127
   and ComputeState at 128. A plain type added to the list above moves both up by one. X is handed
   through unchanged, so a single per-name macro covers both groups. */
#define QV_COMPUTE_TYPES(X) QV_COMPUTE_PLAIN_TYPES(X) X(ComputeEngine) X(ComputeState)

/* 127 plain types plus the 2 native ones. The number is written by hand and nothing in this header
   checks it against the list, so a type added or dropped must change both. Expanding the list with
   an X that yields "+1" for a name gives the real count. */
#define QV_COMPUTE_TYPE_COUNT 129u

/* A list of one keeps the same X form as the longer ones, so code that expands the lists needs no
   special case for this module. */
#define QV_NN_LAYERS_NAMES_TYPES(X) \
  X(NNLayersNames)

/* Counts entries of the list, not ids known at run time: an id that is still 0 is counted too. */
#define QV_NN_LAYERS_NAMES_TYPE_COUNT 1u

/* The entries carry no separators, so the X passed in must bring its own semicolon, comma or
   operator. ComputeActivations here and ComputeActivation in the compute list differ by one
   letter; the module prefix in the variable name also tells them apart. */
#define QV_NN_TYPES(X) \
  X(ComputeActivations) X(ComputeOptimizers) X(ComputeLayerTypes) X(ComputeInitializers) \
  X(PreProcessType) X(PostProcessType) X(InitializerConfig) X(BindingsResult) X(NeuralNetwork) \
  X(RegressionNetwork) X(ClassificationMetrics) X(ClassificationNetwork) X(AutoEncoderNetwork)

/* 4 + 5 + 4 names over the three lines of the list. */
#define QV_NN_TYPE_COUNT 13u

/* The entry's spelling, case included, becomes the end of the variable's name: qv_kmeans_Kmeans. */
#define QV_KMEANS_TYPES(X) \
  X(Kmeans)

#define QV_KMEANS_TYPE_COUNT 1u

/* Inserting a name in the middle shifts the position of those after it: Solver is at 3 counting
   from 0, and a new entry before it would make it 4. */
#define QV_ML_TYPES(X) \
  X(GaussianND) X(HeatMapProfile) X(PCA) X(Solver) X(Polynomial) X(TimeSeriesDecomposition)

#define QV_ML_TYPE_COUNT 6u

/* New entries go where the module declares the type, not in alphabetical order, since position
   carries meaning here. */
#define QV_POWERFLOW_TYPES(X) \
  X(PowerBusResult) X(PowerLineResult) X(PowerNetwork)

#define QV_POWERFLOW_TYPE_COUNT 3u

/* Detectors and engines are separate entries with similar names, such as SaxPatternDetector at
   position 8 and SaxPatternDetectionEngine at 17, counting from 0. */
#define QV_PATTERN_DETECTORS_TYPES(X) \
  X(ScoreDetails) X(ScoreDetailsSingleton) X(Detection) X(OverlappingDetection) X(PatternDetectors) \
  X(PatternDetector) X(EuclideanPatternDetector) X(RandomPatternDetector) X(SaxPatternDetector) \
  X(PatternDetectionSensitivity) X(PatternDetectionEngineState) X(SamplingPolicy) \
  X(PatternNullStrategy) X(PatternDetectionEngine) X(MatchingNormalisation) \
  X(EuclideanPatternDetectionEngine) X(RandomPatternDetectionEngine) X(SaxPatternDetectionEngine)

/* With this one the seven counts add up to 171 ids: 129 + 1 + 13 + 1 + 6 + 3 + 18. */
#define QV_PATTERN_DETECTORS_TYPE_COUNT 18u

/* The module prefix is fixed inside the macro because X receives the type name alone, hence one
   such macro per module. ## joins the two parts, so Kmeans-style names need no quoting or prefix
   in the lists. */
#define QV_ALGEBRA_TYPE_ID_DECLARE_COMPUTE(name) extern uint32_t qv_compute_##name;
/* Expands to 129 declarations, from qv_compute_ComputeOptimizer to qv_compute_ComputeState. They
   are extern, so including this header reserves no storage; a name that is used needs exactly one
   definition in the program, with C linkage when that is C++, or linking fails. */
QV_COMPUTE_TYPES(QV_ALGEBRA_TYPE_ID_DECLARE_COMPUTE)
#undef QV_ALGEBRA_TYPE_ID_DECLARE_COMPUTE

#define QV_ALGEBRA_TYPE_ID_DECLARE_NN_LAYERS_NAMES(name) extern uint32_t qv_nn_layers_names_##name;
QV_NN_LAYERS_NAMES_TYPES(QV_ALGEBRA_TYPE_ID_DECLARE_NN_LAYERS_NAMES)
#undef QV_ALGEBRA_TYPE_ID_DECLARE_NN_LAYERS_NAMES

#define QV_ALGEBRA_TYPE_ID_DECLARE_NN(name) extern uint32_t qv_nn_##name;
QV_NN_TYPES(QV_ALGEBRA_TYPE_ID_DECLARE_NN)
#undef QV_ALGEBRA_TYPE_ID_DECLARE_NN

#define QV_ALGEBRA_TYPE_ID_DECLARE_KMEANS(name) extern uint32_t qv_kmeans_##name;
QV_KMEANS_TYPES(QV_ALGEBRA_TYPE_ID_DECLARE_KMEANS)
#undef QV_ALGEBRA_TYPE_ID_DECLARE_KMEANS

#define QV_ALGEBRA_TYPE_ID_DECLARE_ML(name) extern uint32_t qv_ml_##name;
QV_ML_TYPES(QV_ALGEBRA_TYPE_ID_DECLARE_ML)
#undef QV_ALGEBRA_TYPE_ID_DECLARE_ML

#define QV_ALGEBRA_TYPE_ID_DECLARE_POWERFLOW(name) extern uint32_t qv_powerflow_##name;
QV_POWERFLOW_TYPES(QV_ALGEBRA_TYPE_ID_DECLARE_POWERFLOW)
#undef QV_ALGEBRA_TYPE_ID_DECLARE_POWERFLOW

#define QV_ALGEBRA_TYPE_ID_DECLARE_PATTERN_DETECTORS(name) extern uint32_t qv_pattern_detectors_##name;
QV_PATTERN_DETECTORS_TYPES(QV_ALGEBRA_TYPE_ID_DECLARE_PATTERN_DETECTORS)
#undef QV_ALGEBRA_TYPE_ID_DECLARE_PATTERN_DETECTORS

#ifdef __cplusplus
}
#endif

#endif
