#!/usr/bin/env python3
"""Lists C++ function bodies longer than a limit (generated tables included).

Usage: python3 tools/long_functions.py LIMIT DIR... (for example: 80 src apps)

A heuristic over braces with comments and literals blanked out: a brace that follows a
closing parenthesis outside any function opens a function body; lambdas and local classes
count toward their enclosing function. Prints "lines path first-line signature-tail".
"""
import os
import re
import sys

def strip(src):
    out=[];i=0;n=len(src)
    while i<n:
        c=src[i]
        if src.startswith('//',i):
            j=src.find('\n',i); j=n if j<0 else j; out.append(' '*(j-i)); i=j; continue
        if src.startswith('/*',i):
            j=src.find('*/',i)+2; out.append(re.sub(r'[^\n]',' ',src[i:j])); i=j; continue
        if src.startswith('R"',i):
            m=re.match(r'R"([^(]*)\(',src[i:]); end=')'+m.group(1)+'"'; j=src.find(end,i)+len(end)
            out.append(re.sub(r'[^\n]',' ',src[i:j])); i=j; continue
        if c in '"\'':
            j=i+1
            while j<n and src[j]!=c:
                j+= 2 if src[j]=='\\' else 1
            out.append(c+re.sub(r'[^\n]',' ',src[i+1:j])+c); i=j+1; continue
        out.append(c); i+=1
    return ''.join(out)
def scan(path,limit):
    s=strip(open(path,encoding='utf-8',errors='replace').read())
    stack=[]  # kinds: 'ns','cls','fn','blk'
    last=0; res=[]
    for i,c in enumerate(s):
        if c=='{':
            head=s[last:i]
            h=' '.join(head.split())
            enclosing=[k for k,_,_ in stack]
            infn='fn' in enclosing
            if re.search(r'\bnamespace\b',h) or h.startswith('extern "'): kind='ns'
            elif re.search(r'\b(class|struct|union|enum)\b[^()]*$',h): kind='cls'
            elif not infn and ')' in h and not re.match(r'^(if|for|while|switch|catch|do|else)\b',h) and not h.endswith('='): kind='fn'
            else: kind='blk'
            stack.append((kind,i,h))
            last=i+1
        elif c=='}':
            if stack:
                kind,start,h=stack.pop()
                if kind=='fn':
                    a=s.count('\n',0,start); b=s.count('\n',0,i)
                    if b-a+1>limit: res.append((b-a+1,path,a+1,h[-100:]))
            last=i+1
        elif c==';':
            last=i+1
    return res
limit=int(sys.argv[1]); res=[]
for d in sys.argv[2:]:
    for root,_,files in os.walk(d):
        for f in files:
            if f.endswith(('.cpp','.h')): res+=scan(os.path.join(root,f),limit)
for r in sorted(res,reverse=True): print(*r)
