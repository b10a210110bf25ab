# Audio signal processing: WAV files, waveform and channel operations,
# resampling (libsoxr opened at run time), real FFTs on FFTW, short-time
# transforms, mel features, Whisper-style features and their normalisation.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)

audio_add_component(NAME audio_dsp
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/audio/wav_reader.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/audio/wav_writer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/audio/waveform.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/audio/resample.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/audio/fft.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/audio/stft.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/audio/mel.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/framework/audio/features.cpp
  DEPS audio_debug audio_io_files dade_pemrik PkgConfig::FFTW3F ${CMAKE_DL_LIBS})

set(AUDIO_DSP_TEST_DEFS
  RUNTIME_PYTHON="${RUNTIME_PYTHON}"
  AUDIO_DSP_REFERENCE="${CMAKE_CURRENT_SOURCE_DIR}/tests/dsp_reference.py")

runtime_test_sources(audio_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_wav.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_waveform.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_resample.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_spectral.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_features.cpp
  LIBS audio_dsp audio_test_support
  DEFINITIONS ${AUDIO_DSP_TEST_DEFS})

# libsoxr is looked up once per process, on first use, and this test hides it before then: a program of its own.
runtime_add_test(NAME test_audio_soxr_missing
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_soxr_missing.cpp
  LIBS audio_dsp audio_test_support)
