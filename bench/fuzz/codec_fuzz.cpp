// libFuzzer target: the standard message codec and the method-call and reply envelopes.
#include "engine/standard_method_codec.h"

#include "bench/fuzz/fuzz_support.h"

using namespace tovra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = fuzz::bytesOf(data, size);
    const StandardMessageCodec &messages = StandardMessageCodec::instance();
    const StandardMethodCodec &methods = StandardMethodCodec::instance();

    // The same bytes go to three decoders, each in its own try block, so a refusal by one does not
    // keep the others from running.
    try {
        const EncodableValue value = messages.decodeMessage(input);
        // What was read writes back to bytes that read as the same value.
        QByteArray written;
        // The inner handler is needed because the outer one treats the same error as refused
        // input, and a failure to encode would pass unnoticed.
        try {
            written = messages.encodeMessage(value);
        } catch (const CodecError &) {
            fuzz::broken("a decoded value does not encode", input);
        }
        try {
            if (!(messages.decodeMessage(written) == value))
                fuzz::broken("a written value reads back differently", input);
        } catch (const CodecError &) {
            fuzz::broken("a written value does not decode", input);
        }
    } catch (const CodecError &) {
    }

    try {
        const MethodCall call = methods.decodeMethodCall(input);
        const MethodCall again = methods.decodeMethodCall(methods.encodeMethodCall(call));
        if (again.method != call.method || !(again.arguments == call.arguments))
            fuzz::broken("a method call reads back differently", input);
    } catch (const CodecError &) {
    }

    try {
        // Decoding has three outcomes: a value for a success envelope, MethodChannelError for a
        // well-formed error envelope, and CodecError for bytes that are neither. The first two
        // must survive being written and read again.
        const EncodableValue result = methods.decodeEnvelope(input);
        if (!(methods.decodeEnvelope(methods.encodeSuccessEnvelope(result)) == result))
            fuzz::broken("a success envelope reads back differently", input);
    } catch (const MethodChannelError &error) {
        try {
            // This decode is expected to throw, which leads to the comparison of code, message and
            // details below. Returning normally means the error was taken for a success, and the
            // next statement reports it.
            methods.decodeEnvelope(methods.encodeErrorEnvelope(error.code, error.message, error.details));
            fuzz::broken("an error envelope reads back as a success", input);
        } catch (const MethodChannelError &again) {
            if (again.code != error.code || again.message != error.message || !(again.details == error.details))
                fuzz::broken("an error envelope reads back differently", input);
        }
    } catch (const CodecError &) {
    }
    return 0;
}
