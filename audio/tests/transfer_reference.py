# Independent reference of the half and bfloat16 conversions: reads
# little-endian float32 values from argv[1], writes their binary16 bits
# (numpy float16 casting) to argv[2] and their bfloat16 bits (round to
# nearest even on the upper half, NaN keeps its upper half with 0x40 set)
# to argv[3], each as little-endian uint16.
import sys
import numpy as np

x = np.fromfile(sys.argv[1], dtype='<f4')
with np.errstate(over='ignore'):
    np.asarray(x.astype(np.float16).view('<u2')).tofile(sys.argv[2])
bits = x.view('<u4').astype(np.uint64)
rounded = ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16) & 0xFFFF
nan = np.isnan(x)
rounded[nan] = (bits[nan] >> 16) | 0x40
rounded.astype('<u2').tofile(sys.argv[3])
