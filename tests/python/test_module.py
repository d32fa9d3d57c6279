import velmor


def test_module_attributes():
    assert velmor.DEBUG_MODE is False
    assert velmor.INNER_MTLS_SNI == "velmor-ws-mtls"
