# Misbehaviour on chosen records, selected by the value "<mode>:<table>:<text>"
# and shown only to requests for names inside <table> (a column):
#   loop   a next request that lands here is answered with the name it asked
#          for, so the walk stops rising;
#   stall  the answer comes only after two seconds.
import time


def init(**context):
    pass


def variate(oid, tag, value, **context):
    if not context['nextFlag'] and not context['exactMatch']:
        return context['origOid'], tag, context['errorStatus']
    mode, table, text = value.split(':', 2)
    asked = str(context['origOid'])
    if asked != table and not asked.startswith(table + '.'):
        return oid, tag, text
    if mode == 'loop' and context['nextFlag']:
        return context['origOid'], tag, text
    if mode == 'stall':
        time.sleep(2)
    return oid, tag, text


def shutdown(**context):
    pass
