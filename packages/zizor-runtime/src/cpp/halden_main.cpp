// `halden`, the image and video worker: frames on standard input and output.

#include "halden_frames.h"

int main(int argc, char ** argv) {
    return halden::halden_main(argc, argv, nullptr);
}
